// The Qt view of the room list: renders a VantorelListView's state and sends
// its buttons, double clicks and search text back to it.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "corvane/app/room_list.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QToolBar;
class QVBoxLayout;

namespace corvane::app::qt {

// The circular progress indicator at half size.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer* timer_;
  int angle_ = 0;
};

// The green mount dot (clear when the room is not mounted).
class MountDot : public QWidget {
  Q_OBJECT
 public:
  explicit MountDot(bool mounted, QWidget* parent = nullptr);
  bool isMounted() const { return mounted_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool mounted_;
};

// One room: icon, name and slug, mount dot, "Open in Finder" and, when
// mounted, "Eject". A double click outside the buttons activates the room.
class RoomRow : public QWidget {
  Q_OBJECT
 public:
  RoomRow(const VantorelListData& record, bool selected, QWidget* parent = nullptr);
  const VantorelListData& record() const { return record_; }
  bool isSelected() const { return selected_; }

  std::function<void(const VantorelListData&)> onOpen, onEject, onActivate;

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  VantorelListData record_;
  bool selected_;
};

// A grey pill with white text; the whole pill is the button.
QPushButton* makePillButton(const QString& text, QWidget* parent);

class VantorelListWidget : public QWidget {
  Q_OBJECT
 public:
  explicit VantorelListWidget(std::shared_ptr<VantorelListView> view = VantorelListView::make(),
                              QWidget* parent = nullptr);
  ~VantorelListWidget() override;

  const std::shared_ptr<VantorelListView>& view() const { return view_; }
  // True until the last change of the state has been drawn.
  bool renderPending() const { return renderPending_; }
  // The rows now shown, in order.
  std::vector<RoomRow*> rows() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleRender();
  void render();
  void renderRows();

  std::shared_ptr<VantorelListView> view_;
  bool appeared_ = false;
  bool renderPending_ = false;

  QWidget* content_;
  QStackedLayout* pages_;
  QWidget* loginPage_;
  QWidget* loadingPage_;
  QWidget* listPage_;
  QPushButton* loginButton_;
  QToolBar* toolbar_;
  QAction* spinnerAction_;
  QLineEdit* searchField_;
  QAction* reloadAction_;
  QAction* signOutAction_;
  QLabel* emailLabel_;
  QScrollArea* list_;
  QWidget* rowsHost_;
  QVBoxLayout* rowsLayout_;
};

}  // namespace corvane::app::qt
