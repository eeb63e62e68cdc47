// The dialog template (resource 102): every control with its id, kind, caption, place and style in
// dialog units, and the combo boxes' contents, read from the program's resources.
#pragma once

#include <QFont>
#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <map>
#include <vector>

namespace console {

struct ControlTemplate {
    int id = -1;   // -1: a label or group box nobody refers to
    QString kind;  // button, checkbox, edit, readonly, combo, label, group, log
    QString caption;
    QRect units;  // x, y, width, height in dialog units
    QJsonObject style;
};

struct DialogTemplate {
    QString caption;
    QSize units;
    int fontPoints = 9;
    QStringList fontFaces;  // the template's face first, then those that stand in for it here
    std::vector<ControlTemplate> controls;
    std::map<int, QStringList> comboItems;
};

DialogTemplate LoadDialogTemplate(const QString& resourcePath);

// The template's font: the first of its faces this system has, else the fixed-width face.
QFont DialogFont(const DialogTemplate& dialog);

// Dialog units become pixels through the font's average character width and its height: a
// horizontal unit is a quarter of the width, a vertical unit an eighth of the height.
struct DialogUnits {
    int baseX = 8;
    int baseY = 16;
    QRect toPixels(const QRect& units) const;
    QSize toPixels(const QSize& units) const;
};
DialogUnits MeasureDialogUnits(const QFont& font);

}  // namespace console
