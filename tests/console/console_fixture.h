// The real dialog on the offscreen platform, with helpers to click and read the log.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <memory>
#include <string>

#include "api_binding.h"
#include "console_state.h"
#include "log_pane.h"
#include "scripted_session.h"
#include "test_dialog.h"

namespace console::test {

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        consoleState = ConsoleState{};  // as at program start, also when tests share a process
        dialog = std::make_unique<CTestDlg>();
        dialog->show();
    }
    void TearDown() override { dialog.reset(); }

    std::string log() const { return LogText(*dialog).toStdString(); }
    // What one action adds to the log.
    template <typename Action>
    std::string logged(Action action) {
        std::size_t before = log().size();
        action();
        QApplication::processEvents();
        return log().substr(before);
    }
    std::string click(int id) {
        return logged(
            [&] { QTest::mouseClick(dialog->Item<QAbstractButton>(id), Qt::LeftButton); });
    }
    void type(int id, const char* text) {
        auto* edit = dialog->Item<QLineEdit>(id);
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    void choose(int id, int index) {
        auto* combo = dialog->Item<QComboBox>(id);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }
    QString text(int id) const { return dialog->Item<QLineEdit>(id)->text(); }
    bool enabled(int id) const { return dialog->GetDlgItem(id)->isEnabled(); }

    std::unique_ptr<CTestDlg> dialog;
};

}  // namespace console::test
