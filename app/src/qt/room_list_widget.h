// The Qt view of the room list: renders a VantorelListView's state and sends
// its buttons, double clicks and search text back to it.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "corvane/app/room_list.h"

class QAction;
class QLineEdit;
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

// A line of text that never widens its row: it shows what fits, elided at
// the end, and the whole text as its tool tip. `text()` is the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  // The text as drawn at the current width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The grey pill: white text in the 12 px system font, padded 10 px left and
// right and 5 px top and bottom, on a grey rounded rectangle whose corner
// radius is 15 px, never more than half the pill's height (so a low pill is
// a capsule). The whole pill is the button.
class PillButton : public QPushButton {
  Q_OBJECT
 public:
  explicit PillButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The corner radius at the current size.
  qreal cornerRadius() const;

  static constexpr qreal kCornerRadius = 15;

 protected:
  void paintEvent(QPaintEvent* event) override;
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

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The content's frame: 300 x 200 to 1024 x 1024 points, as large as the
  // widget allows, centred in it.
  static QRect contentFrame(const QSize& available);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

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
