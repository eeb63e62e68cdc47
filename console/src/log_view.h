// The log pane's control: a read-only view of an append-only list of lines.
//
// Appending costs the same however long the log has grown: the text is kept as lines, and only
// the lines in view are laid out and drawn. The operator scrolls both ways, selects with the
// mouse or Ctrl+A, and copies with Ctrl+C or the context menu; what is copied is exactly what
// was logged, one line feed per line end.
#pragma once

#include <QAbstractScrollArea>
#include <QString>
#include <vector>

namespace console {

class LogView : public QAbstractScrollArea {
    Q_OBJECT

  public:
    explicit LogView(QWidget* parent = nullptr);

    // Appends at the very end: text continues the last line, and each line feed starts a new one.
    void appendText(const QString& text);
    void showEnd();
    QString toPlainText() const;
    QString selectedText() const;
    void selectAll();
    void copy() const;
    int lineCount() const { return static_cast<int>(lines_.size()); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    struct Position {
        int line = 0;
        int column = 0;
        bool operator<(const Position& other) const {
            return line != other.line ? line < other.line : column < other.column;
        }
        bool operator==(const Position& other) const {
            return line == other.line && column == other.column;
        }
    };
    Position positionAt(const QPoint& point) const;
    int visibleLines() const;
    void updateScrollBars();
    void noteWidth(int line);

    std::vector<QString> lines_{QString()};
    int widest_ = 0;            // pixels, of the widest line so far
    Position anchor_, cursor_;  // the selection runs between them
};

}  // namespace console
