/*
 * Shows an Alert as a Qt message box. The style picks the icon, and each title becomes a button
 * with the accept role. After the blocking exec, the pressed button is matched back to its index
 * in the titles.
 */
#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <vector>

#include "platform/ui/qt_alert.h"

namespace platform::ui::qt {
namespace {

// Warning is also what any style outside the two listed cases maps to.
QMessageBox::Icon iconFor(AlertStyle style) {
  switch (style) {
    case AlertStyle::critical:
      return QMessageBox::Critical;
    case AlertStyle::informational:
      return QMessageBox::Information;
    case AlertStyle::warning:
      break;
  }
  return QMessageBox::Warning;
}

}  // namespace

int QtAlertPresenter::runModal(const Alert& alert) {
  QMessageBox box;
  // The window is the application's: window managers show its name.
  box.setWindowTitle(QGuiApplication::applicationDisplayName());
  box.setWindowModality(Qt::ApplicationModal);
  box.setIcon(iconFor(alert.style));
  box.setText(QString::fromStdString(alert.messageText));
  box.setInformativeText(QString::fromStdString(alert.informativeText));
  std::vector<std::string> titles = alert.buttonTitles;
  // An alert with no titles gets one "OK" button, so pressing it answers 0.
  if (titles.empty()) titles.emplace_back("OK");
  std::vector<QAbstractButton*> buttons;
  for (const auto& title : titles) {
    // Every button ends the alert; which one did is read back below.
    buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
  }
  box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
  box.exec();
  QAbstractButton* pressed = box.clickedButton();
  // A clicked button not found among the added ones, or no click at all, answers -1.
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == pressed) return static_cast<int>(i);
  }
  return -1;
}

void installAlerts() { setAlertPresenter(std::make_shared<QtAlertPresenter>()); }

}  // namespace platform::ui::qt
