/*
 * Draws the room list from the state of a VantorelListView. VantorelListWidget switches between a
 * login page, a loading page and a list page, which holds a toolbar and one RoomRow per filtered
 * room. Buttons, the search field and the toolbar actions call into the view. The view's change
 * handler queues a render that rebuilds every row, reading state, filtered rooms and selection
 * back from the view. Small painted widgets give the rows and the toolbar their look.
 */
#include "room_list_widget.h"

#include <QAction>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace corvane::app::qt {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Opacity of a widget through a graphics effect it owns.
void setOpacity(QWidget* widget, double opacity) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  // Full opacity removes the effect altogether. Setting a new effect makes Qt delete the old one.
  if (opacity >= 1.0) {
    if (effect != nullptr) widget->setGraphicsEffect(nullptr);
    return;
  }
  if (effect == nullptr) {
    // The effect is parented to the widget, so the widget owns it.
    effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity);
}

// The progress indicator with 10 points of leading padding.
QWidget* paddedSpinner(const QString& objectName, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(10, 0, 0, 0);
  auto* spinner = new Spinner(holder);
  spinner->setObjectName(objectName);
  layout->addWidget(spinner);
  return holder;
}

// The minimum, ideal and maximum sizes that contentFrame and the size hints use for the content.
constexpr QSize kContentMinimum{300, 200};
constexpr QSize kContentIdeal{700, 600};
constexpr QSize kContentMaximum{1024, 1024};

}  // namespace

// --- Spinner ---------------------------------------------------------------------

Spinner::Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  // Fixed at its 16-point hint.
  setFixedSize(sizeHint());
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    // 12 steps of 30 degrees at 80 ms each make one turn in 960 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

// The platform's indicator is 32 points; it shows at half that.
QSize Spinner::sizeHint() const { return {16, 16}; }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(palette().color(QPalette::WindowText), 2);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // Qt measures angles in sixteenths of a degree, and negative angles run clockwise. The
  // 270-degree arc therefore turns clockwise as angle_ grows.
  painter.drawArc(rect().adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
}

// The timer runs only while the spinner is shown.
void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

// --- Row -------------------------------------------------------------------------

MountDot::MountDot(bool mounted, QWidget* parent) : QWidget(parent), mounted_(mounted) { setFixedSize(10, 10); }

void MountDot::paintEvent(QPaintEvent*) {
  // An unmounted room paints nothing but keeps its 10×10 space, so rows stay aligned.
  if (!mounted_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::green);
  painter.drawEllipse(rect());
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  // The tooltip always holds the full text, even when the label shows it elided.
  setToolTip(text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// As narrow as an ellipsis: the row, not the text, decides the width.
QSize ElidedLabel::minimumSizeHint() const {
  // The width of a single ellipsis character.
  return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")), QLabel::minimumSizeHint().height()};
}

// Elided on the right to the current contents width.
QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

PillButton::PillButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  QFont small = font();
  small.setPixelSize(12);
  setFont(small);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PillButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // The text plus 10 points on each side and 5 above and below.
  return {metrics.horizontalAdvance(text()) + 2 * 10, metrics.height() + 2 * 5};
}

qreal PillButton::cornerRadius() const {
  // Capped at half the shorter side: a 100×20 button gets a radius of at most 10, which keeps it a
  // pill.
  return std::min<qreal>(kCornerRadius, std::min(width(), height()) / 2.0);
}

void PillButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(Qt::gray));
  const qreal radius = cornerRadius();
  painter.drawRoundedRect(QRectF(rect()), radius, radius);
  painter.setPen(Qt::white);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

QPushButton* makePillButton(const QString& text, QWidget* parent) { return new PillButton(text, parent); }

RoomRow::RoomRow(const VantorelListData& record, bool selected, QWidget* parent)
    : QWidget(parent), record_(record), selected_(selected) {
  setObjectName(qs("room-" + record.id));
  // Selected rows use the Base colour for text against their blue fill.
  const QColor textColor = selected ? palette().color(QPalette::Base) : palette().color(QPalette::WindowText);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);

  auto* icon = new QLabel(this);
  icon->setObjectName("icon");
  icon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(32, 32));
  icon->setFixedSize(32, 32);
  icon->setScaledContents(true);
  // The icon is half transparent on a selected row.
  setOpacity(icon, selected ? 0.5 : 1.0);
  row->addWidget(icon, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout();
  auto* name = new ElidedLabel(qs(record.name), this);
  name->setObjectName("name");
  QFont nameFont = name->font();
  nameFont.setPixelSize(16);
  name->setFont(nameFont);
  auto* slug = new ElidedLabel(qs(record.slug), this);
  slug->setObjectName("slug");
  QFont footnote = slug->font();
  // The slug is drawn at 85% of the font's point size.
  footnote.setPointSizeF(footnote.pointSizeF() * 0.85);
  slug->setFont(footnote);
  for (QLabel* label : {name, slug}) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, textColor);
    label->setPalette(p);
    texts->addWidget(label);
  }
  // The texts take the room the buttons leave; a long name is elided.
  row->addLayout(texts, 1);

  auto* dot = new MountDot(record.isMounted, this);
  dot->setObjectName("mountDot");
  row->addWidget(dot, 0, Qt::AlignVCenter);
  row->addSpacing(10);

  auto* open = makePillButton("Open in Finder", this);
  open->setObjectName("openButton");
  connect(open, &QPushButton::clicked, this, [this] {
    // Each callback is optional; a row with no handler ignores the click.
    if (onOpen) onOpen(record_);
  });
  row->addWidget(open, 0, Qt::AlignVCenter);

  // Only mounted rooms get an Eject button.
  if (record.isMounted) {
    auto* ejectStack = new QHBoxLayout();
    ejectStack->setSpacing(10);
    auto* eject = makePillButton("Eject", this);
    eject->setObjectName("ejectButton");
    connect(eject, &QPushButton::clicked, this, [this] {
      if (onEject) onEject(record_);
    });
    ejectStack->addWidget(eject);
    row->addLayout(ejectStack);
  }
}

void RoomRow::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  if (onActivate) onActivate(record_);
}

void RoomRow::paintEvent(QPaintEvent*) {
  // Unselected rows paint nothing and show their parent's background.
  if (!selected_) return;
  QPainter painter(this);
  painter.fillRect(rect(), Qt::blue);
}

// --- The list view ---------------------------------------------------------------

VantorelListWidget::VantorelListWidget(std::shared_ptr<VantorelListView> view, QWidget* parent)
    : QWidget(parent), view_(std::move(view)) {
  // The content is placed by resizeEvent: as large as its frame allows, centred.
  content_ = new QWidget(this);
  content_->setObjectName("content");
  // Given a frame at once; resizeEvent keeps it in step afterwards.
  content_->setGeometry(contentFrame(size()));
  pages_ = new QStackedLayout(content_);

  loginPage_ = new QWidget(content_);
  auto* loginLayout = new QVBoxLayout(loginPage_);
  loginButton_ = makePillButton("Login to Halvisk", loginPage_);
  loginButton_->setObjectName("loginButton");
  loginLayout->addWidget(loginButton_, 0, Qt::AlignCenter);
  // The login button runs the same load as the widget's first showing.
  connect(loginButton_, &QPushButton::clicked, this, [this] { view_->loadSessionAndRooms(); });
  pages_->addWidget(loginPage_);

  loadingPage_ = new QWidget(content_);
  auto* loadingLayout = new QVBoxLayout(loadingPage_);
  loadingLayout->addWidget(paddedSpinner("loadingSpinner", loadingPage_), 0, Qt::AlignCenter);
  pages_->addWidget(loadingPage_);

  listPage_ = new QWidget(content_);
  auto* listLayout = new QVBoxLayout(listPage_);
  listLayout->setContentsMargins(0, 0, 0, 0);
  toolbar_ = new QToolBar(listPage_);
  toolbar_->setObjectName("roomListToolbar");
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  spinnerAction_ = toolbar_->addWidget(paddedSpinner("toolbarSpinner", toolbar_));
  spinnerAction_->setObjectName("toolbarSpinnerItem");
  searchField_ = new QLineEdit(toolbar_);
  searchField_->setObjectName("searchField");
  searchField_->setPlaceholderText(tr("Search Rooms"));
  searchField_->setMinimumWidth(150);
  searchField_->setClearButtonEnabled(false);
  connect(searchField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { view_->setSearchText(text.toStdString()); });
  toolbar_->addWidget(searchField_);
  reloadAction_ = toolbar_->addAction(QIcon::fromTheme("view-refresh"), tr("Reload Rooms"));
  reloadAction_->setObjectName("reloadAction");
  reloadAction_->setToolTip(tr("Reload room list"));
  connect(reloadAction_, &QAction::triggered, this, [this] { view_->reloadRooms(); });
  signOutAction_ = toolbar_->addAction(QIcon::fromTheme("system-log-out"), tr("Sign Out"));
  signOutAction_->setObjectName("signOutAction");
  signOutAction_->setToolTip(tr("Sign Out"));
  connect(signOutAction_, &QAction::triggered, this, [this] { view_->logout(); });
  emailLabel_ = new QLabel(toolbar_);
  emailLabel_->setObjectName("emailLabel");
  emailLabel_->setTextFormat(Qt::PlainText);
  toolbar_->addWidget(emailLabel_);
  listLayout->addWidget(toolbar_);

  list_ = new QScrollArea(listPage_);
  list_->setObjectName("roomList");
  list_->setWidgetResizable(true);
  rowsHost_ = new QWidget(list_);
  rowsLayout_ = new QVBoxLayout(rowsHost_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  rowsLayout_->addStretch(1);
  list_->setWidget(rowsHost_);
  listLayout->addWidget(list_, 1);
  pages_->addWidget(listPage_);

  // Every change in the view leads to a queued render rather than an immediate one.
  view_->setChangeHandler([this] { scheduleRender(); });
  render();
}

// The handler captures this. It is cleared so that a view that outlives the widget does not call
// into it.
VantorelListWidget::~VantorelListWidget() { view_->setChangeHandler({}); }

QSize VantorelListWidget::sizeHint() const { return kContentIdeal; }

QSize VantorelListWidget::minimumSizeHint() const { return kContentMinimum; }

QRect VantorelListWidget::contentFrame(const QSize& available) {
  // The available size is clamped between the minimum and maximum and then centred. 1200×400
  // becomes 1024×400 at (88, 0). 250×150 grows to 300×200 at (−25, −25), overflowing on both
  // sides.
  const QSize size = available.expandedTo(kContentMinimum).boundedTo(kContentMaximum);
  return {QPoint((available.width() - size.width()) / 2, (available.height() - size.height()) / 2), size};
}

void VantorelListWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  content_->setGeometry(contentFrame(size()));
}

void VantorelListWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The session and rooms load on the first showing only.
  if (appeared_) return;
  appeared_ = true;
  view_->loadSessionAndRooms();
}

void VantorelListWidget::scheduleRender() {
  // Drawn from the event loop: a change made inside a row's own event (a
  // double click) must not delete that row under it.
  if (renderPending_) return;
  renderPending_ = true;
  QMetaObject::invokeMethod(this, [this] { render(); }, Qt::QueuedConnection);
}

void VantorelListWidget::render() {
  renderPending_ = false;
  // A signed-in user always sees the list page, even while loading. Otherwise it is the loading
  // page or the login page.
  const auto& state = view_->state();
  if (state.isLoggedIn) {
    pages_->setCurrentWidget(listPage_);
  } else {
    pages_->setCurrentWidget(state.isLoading ? loadingPage_ : loginPage_);
  }
  spinnerAction_->setVisible(state.isLoading);
  const QString search = qs(state.searchText);
  // The text is set only when it differs, so the cursor stays put while the user types.
  if (searchField_->text() != search) searchField_->setText(search);
  searchField_->setEnabled(!state.isLoading && state.isLoggedIn);
  reloadAction_->setEnabled(!state.isLoading);
  signOutAction_->setEnabled(!state.isLoading);
  emailLabel_->setText(qs(view_->signedInEmail()));
  list_->setEnabled(!state.isLoading);
  setOpacity(list_->viewport(), state.isLoading ? 0.5 : 1.0);
  renderRows();
}

void VantorelListWidget::renderRows() {
  // Old rows leave the layout and are hidden now, but they are deleted only from the event loop.
  for (RoomRow* row : rows()) {
    rowsLayout_->removeWidget(row);
    row->hide();
    row->deleteLater();
  }
  // Counting from 0 inserts each row before the trailing stretch, so the stretch stays last and
  // pushes the rows to the top.
  int index = 0;
  for (const auto& record : view_->filteredRooms()) {
    auto* row = new RoomRow(record, view_->isSelected(record), rowsHost_);
    row->onOpen = [this](const VantorelListData& r) { view_->openRoom(r); };
    row->onEject = [this](const VantorelListData& r) { view_->ejectRoom(r); };
    row->onActivate = [this](const VantorelListData& r) { view_->activateRoom(r); };
    rowsLayout_->insertWidget(index++, row);
  }
}

std::vector<RoomRow*> VantorelListWidget::rows() const {
  std::vector<RoomRow*> out;
  for (int i = 0; i < rowsLayout_->count(); ++i) {
    // The stretch item has no widget; qobject_cast of a null pointer gives null, so it is skipped.
    if (auto* row = qobject_cast<RoomRow*>(rowsLayout_->itemAt(i)->widget())) out.push_back(row);
  }
  return out;
}

}  // namespace corvane::app::qt
