/*
 * Stores the log as a list of lines, with the open last line at the end, and draws the part the
 * scroll bars select. An append extends the lines, moves the caret to the end, refreshes the
 * scroll ranges, then scrolls and repaints. Painting and mouse hit testing both work from the
 * scroll bar values: vertical in whole lines, horizontal in pixels. The selection is the span
 * between anchor_ and cursor_ in either order, and equal positions mean nothing is selected.
 */
#include "log_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace console {
namespace {
// Pixels kept clear on each side of the text; painting, hit testing and the scroll range all have
// to use the same value.
constexpr int kMargin = 3;
}

LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent) {
    // Bars that are always shown keep the viewport the same size when the text first outgrows it.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::ClickFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

void LogView::appendText(const QString& text) {
    qsizetype start = 0;
    for (;;) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        // With "x" as the last line, appending "a\nb" makes it "xa", opens a new line and puts "b"
        // there. Text ending in a line feed leaves an empty last line, so lines_ is never empty
        // and back() is valid.
        lines_.back() += QStringView(text).mid(start, end < 0 ? text.size() - start : end - start);
        noteWidth(lineCount() - 1);
        if (end < 0) break;
        lines_.emplace_back();
        start = end + 1;
    }
    // As an edit's append does: the caret at the very end, with nothing selected.
    cursor_ = anchor_ = {lineCount() - 1, static_cast<int>(lines_.back().size())};
    // The ranges must grow before showEnd, which scrolls to their maximum.
    updateScrollBars();
    showEnd();
    viewport()->update();
}

// After every append the end of the text is in view, both ways, as a caret moved there would be.
void LogView::showEnd() {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    QScrollBar* horizontal = horizontalScrollBar();
    int caret = fontMetrics().horizontalAdvance(lines_.back());
    int room = std::max(0, viewport()->width() - 2 * kMargin);
    if (caret < horizontal->value())
        horizontal->setValue(caret);
    else if (caret > horizontal->value() + room)
        horizontal->setValue(caret - room);
}

// The maximum never shrinks, which holds because lines are only added or lengthened; measuring
// just the changed line avoids a pass over the whole log.
void LogView::noteWidth(int line) {
    widest_ =
        std::max(widest_, fontMetrics().horizontalAdvance(lines_[static_cast<std::size_t>(line)]));
}

QString LogView::toPlainText() const {
    QString text;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i) text += QLatin1Char('\n');
        text += lines_[i];
    }
    return text;
}

QString LogView::selectedText() const {
    Position from = std::min(anchor_, cursor_), to = std::max(anchor_, cursor_);
    QString text;
    for (int line = from.line; line <= to.line; ++line) {
        const QString& whole = lines_[static_cast<std::size_t>(line)];
        int begin = line == from.line ? from.column : 0;
        int end = line == to.line ? to.column : static_cast<int>(whole.size());
        text += whole.mid(begin, end - begin);
        if (line != to.line) text += QLatin1Char('\n');
    }
    return text;
}

void LogView::selectAll() {
    anchor_ = {0, 0};
    cursor_ = {lineCount() - 1, static_cast<int>(lines_.back().size())};
    viewport()->update();
}

void LogView::copy() const {
    // An empty selection leaves the clipboard as it was.
    if (!(anchor_ == cursor_)) QApplication::clipboard()->setText(selectedText());
}

int LogView::visibleLines() const {
    return std::max(1, viewport()->height() / fontMetrics().height());
}

void LogView::updateScrollBars() {
    verticalScrollBar()->setRange(0, std::max(0, lineCount() - visibleLines()));
    verticalScrollBar()->setPageStep(visibleLines());
    horizontalScrollBar()->setRange(0, std::max(0, widest_ + 2 * kMargin - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
}

void LogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}

void LogView::scrollContentsBy(int, int) {
    viewport()->update();
}

void LogView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QFontMetrics metrics = fontMetrics();
    const int height = metrics.height();
    const int first = verticalScrollBar()->value();
    const int x = kMargin - horizontalScrollBar()->value();
    Position from = std::min(anchor_, cursor_), to = std::max(anchor_, cursor_);
    const QPalette& colours = palette();
    // Runs one row past the whole lines that fit, to draw a line cut off by the bottom edge.
    for (int row = 0; row <= visibleLines() && first + row < lineCount(); ++row) {
        int line = first + row;
        const QString& text = lines_[static_cast<std::size_t>(line)];
        int top = row * height;
        if (!(from == to) && line >= from.line && line <= to.line) {
            int begin = line == from.line ? from.column : 0;
            int end = line == to.line ? to.column : static_cast<int>(text.size());
            int left = x + metrics.horizontalAdvance(text.left(begin));
            int width = metrics.horizontalAdvance(text.mid(begin, end - begin));
            // One extra space of highlight shows that the line end is selected too, even on an
            // empty line.
            if (line != to.line) width += metrics.horizontalAdvance(QLatin1Char(' '));
            painter.fillRect(left, top, width, height, colours.highlight());
        }
        painter.setPen(colours.color(QPalette::Text));
        painter.drawText(x, top + metrics.ascent(), text);
    }
}

LogView::Position LogView::positionAt(const QPoint& point) const {
    // A drag can leave the viewport, so the line is clamped to the existing ones.
    int line = std::clamp(verticalScrollBar()->value() + point.y() / fontMetrics().height(), 0,
                          lineCount() - 1);
    const QString& text = lines_[static_cast<std::size_t>(line)];
    int x = point.x() - kMargin + horizontalScrollBar()->value();
    int column = 0;
    // Counts the characters that end at or before x. With characters 8 pixels wide, x = 20 gives
    // column 2, as the third ends at 24.
    while (column < text.size() && fontMetrics().horizontalAdvance(text.left(column + 1)) <= x)
        ++column;
    return {line, column};
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    cursor_ = positionAt(event->position().toPoint());
    // With Shift the old anchor stays, so the click extends the selection.
    if (!(event->modifiers() & Qt::ShiftModifier)) anchor_ = cursor_;
    viewport()->update();
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    cursor_ = positionAt(event->position().toPoint());
    viewport()->update();
}

void LogView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) return copy();
    if (event->matches(QKeySequence::SelectAll)) return selectAll();
    QScrollBar* vertical = verticalScrollBar();
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A want-return edit keeps Return: it never reaches the dialog's OK command. Read
            // only, the pane has nothing to do with it.
            event->accept();
            break;
        case Qt::Key_Up:
            // The scroll bar clamps the value to its range, so these cases need no bounds checks.
            vertical->setValue(vertical->value() - 1);
            break;
        case Qt::Key_Down:
            vertical->setValue(vertical->value() + 1);
            break;
        case Qt::Key_PageUp:
            vertical->setValue(vertical->value() - vertical->pageStep());
            break;
        case Qt::Key_PageDown:
            vertical->setValue(vertical->value() + vertical->pageStep());
            break;
        case Qt::Key_Home:
            vertical->setValue(0);
            break;
        case Qt::Key_End:
            vertical->setValue(vertical->maximum());
            break;
        default:
            QAbstractScrollArea::keyPressEvent(event);
    }
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(tr("&Copy"), this, &LogView::copy)->setEnabled(!(anchor_ == cursor_));
    menu.addAction(tr("Select &All"), this, &LogView::selectAll);
    menu.exec(event->globalPos());
}

}  // namespace console
