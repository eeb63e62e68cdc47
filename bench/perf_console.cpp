// The console's log pane: an append far into a long log against one into a short log.
#include <QApplication>
#include <vector>

#include "log_pane.h"
#include "log_view.h"
#include "perf_rows.h"
#include "test_dialog.h"

namespace brvx::perf {

using bench::MicrosPerOp;
using bench::Summarise;

// Console log append far into a long log, against a short one, batches alternating.
void ConsoleLogRow(const Setup& setup, char* programName) {
    // Must precede the QApplication, which picks its platform plugin when constructed; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to the count and the argument array, so both are declared
    // before it and outlive it.
    int qtArgc = 1;
    char* qtArgv[] = {programName, nullptr};
    QApplication application(qtArgc, qtArgv);
    console::CTestDlg shortLog, longLog;
    console::LogView* shortPane = shortLog.Item<console::LogView>(console::kLogPane);
    console::LogView* longPane = longLog.Item<console::LogView>(console::kLogPane);
    auto fill = [](console::LogView* pane, int lines) {
        // LogPrint takes no pane argument; the global selects the target and has to be set before
        // each run of prints.
        console::logWindow = pane;
        for (int i = 0; i < lines; ++i) console::LogPrint("line %d\n", i);
    };
    fill(shortPane, 1000);
    fill(longPane, 100000);
    auto appendBatch = [](console::LogView* pane) {
        console::logWindow = pane;
        return MicrosPerOp(100,
                           [] { console::LogPrint("OnUserEvent wP:%08X lP:%08X\n", 2, 0xA5); });
    };
    std::vector<double> early, late;
    // Long pane over short: 1.0 means the cost of an append does not grow with the log, and 3 us
    // against 2 us is the 1.5x limit. Each batch lengthens its own pane too, so the line numbers
    // in the row are starting points.
    auto ratios = RatioRounds(
        setup.rounds,
        [&] {
            late.push_back(appendBatch(longPane));
            return late.back();
        },
        [&] {
            early.push_back(appendBatch(shortPane));
            return early.back();
        });
    Row row{"console log append at line 100,000", "append at line 1,000", "at most 1.5x",
            Summarise(ratios)};
    row.met = row.ratio.median <= 1.5;
    row.detail = Versus(Summarise(late).median, Summarise(early).median, " per line");
    Report(row);
    // The dialogs holding the panes are destroyed on return, so the global must not keep pointing
    // at one.
    console::logWindow = nullptr;
}

}  // namespace brvx::perf
