// The progress line of tarsel stream: rewritten in place on a terminal, a plain line now
// and then otherwise, shortened to the terminal's width.
#pragma once

#include <cstddef>
#include <string>

#include "stream/stream_run.h"

namespace tarsel::tool::streaming {

class Progress {
public:
    // files: the log files whose size the line shows; 0 shows none.
    Progress(bool live, double interval, std::size_t files);

    bool Due(Clock::time_point now) const;
    void Show(const Counters& c, Clock::time_point now);
    void End();

private:
    std::string LineText(const Counters& c) const;

    bool live_;
    double interval_;
    std::size_t files_;
    std::size_t width_;
    bool shown_ = false;
    Clock::time_point last_;
};

}  // namespace tarsel::tool::streaming
