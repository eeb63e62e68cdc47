/*
 * Reads the dialog's layout from a JSON resource and turns its font and dialog units into what the
 * screen needs. LoadDialogTemplate fills the DialogTemplate, DialogFont picks a font from its
 * faces, and MeasureDialogUnits derives from that font the base sizes that toPixels scales by.
 */
#include "dialog_template.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <stdexcept>

namespace console {

DialogTemplate LoadDialogTemplate(const QString& resourcePath) {
    QFile file(resourcePath);
    // Only a file that cannot be opened throws. Text that is not valid JSON gives an empty object,
    // hence a dialog of size 0 by 0 without controls.
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("dialog template missing: " + resourcePath.toStdString());
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    DialogTemplate dialog;
    dialog.caption = root["caption"].toString();
    dialog.units = QSize(root["width"].toInt(), root["height"].toInt());
    QJsonObject font = root["font"].toObject();
    dialog.fontPoints = font["points"].toInt(9);
    dialog.fontFaces << font["face"].toString();
    for (const auto& face : font["linux_faces"].toArray()) dialog.fontFaces << face.toString();
    for (const auto& entry : root["controls"].toArray()) {
        QJsonObject c = entry.toObject();
        dialog.controls.push_back(
            {c["id"].toInt(-1), c["kind"].toString(), c["caption"].toString(),
             QRect(c["x"].toInt(), c["y"].toInt(), c["w"].toInt(), c["h"].toInt()),
             c["style"].toObject()});
    }
    QJsonObject combos = root["combos"].toObject();
    // JSON keys are strings, so the control id is converted: "1016" becomes 1016.
    for (auto it = combos.begin(); it != combos.end(); ++it) {
        QStringList items;
        for (const auto& item : it.value().toArray()) items << item.toString();
        dialog.comboItems[it.key().toInt()] = items;
    }
    return dialog;
}

QFont DialogFont(const DialogTemplate& dialog) {
    const QStringList installed = QFontDatabase::families();
    for (const QString& face : dialog.fontFaces) {
        // "monospace" is a generic name that need not be among the installed families, so it is
        // accepted unchecked.
        if (face == "monospace" || installed.contains(face)) {
            QFont font(face);
            font.setPointSize(dialog.fontPoints);
            if (face == "monospace") font.setStyleHint(QFont::Monospace);
            return font;
        }
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(dialog.fontPoints);
    return font;
}

DialogUnits MeasureDialogUnits(const QFont& font) {
    QFontMetrics metrics(font);
    const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    int width = metrics.horizontalAdvance(alphabet);
    DialogUnits units;
    // The 52 letters divided by 26 give twice the average width, and adding 1 before halving
    // rounds it: 390 pixels give 15, then 8.
    units.baseX = (width / 26 + 1) / 2;
    units.baseY = metrics.height();
    return units;
}

QRect DialogUnits::toPixels(const QRect& units) const {
    // Multiplying before dividing keeps the fraction until the end: 5 units at baseX 7 are 35 / 4
    // = 8 pixels, where 7 / 4 first would give 5.
    return QRect(units.x() * baseX / 4, units.y() * baseY / 8, units.width() * baseX / 4,
                 units.height() * baseY / 8);
}

QSize DialogUnits::toPixels(const QSize& units) const {
    return QSize(units.width() * baseX / 4, units.height() * baseY / 8);
}

}  // namespace console
