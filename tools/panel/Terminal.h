#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include "fenwari/testing/SimulatedService.h"
#include "panel/LogBuffer.h"

namespace fenwari_tools {

namespace testkit = quelt::iface::fenwari::testkit;

// Draws the front panel in the terminal and lets keys press buttons, raise and clear errors,
// until 'q' or `stop`.
void RunTerminal(testkit::SimulatedService& service, LogBuffer& log, const std::atomic<bool>& stop);

// Standard error taken into the log while the panel is drawn: the runtime's reports would scribble
// over the panel and go with its screen. Give() (or the end) puts standard error back and writes
// there the lines that came meanwhile, the last kKept of them, so that they outlast the panel. An
// exception that nobody catches finds standard error given back, so that its report shows.
class StandardErrorToLog {
public:
    static constexpr std::size_t kKept = LogBuffer::kKept;

    explicit StandardErrorToLog(LogBuffer& log);
    ~StandardErrorToLog();
    StandardErrorToLog(const StandardErrorToLog&) = delete;
    StandardErrorToLog& operator=(const StandardErrorToLog&) = delete;

    void Give();

private:
    void Read();
    void Keep(std::string line);

    LogBuffer& log_;
    int saved_ = -1;  // standard error as it was
    int pipe_ = -1;   // the reading end of what standard error is now
    std::thread reader_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
};

}  // namespace fenwari_tools
