// The serial trace as an output stream: each complete line goes to the
// hub's kept lines and, when asked, on to another stream as it is.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include "live/hub.h"

namespace live {

class TraceLog : public std::ostream {
public:
    TraceLog(Hub& hub, std::ostream* tee) : std::ostream(&buffer_), buffer_(hub, tee) {}

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(Hub& hub, std::ostream* tee) : hub_(hub), tee_(tee) {}

    protected:
        int_type overflow(int_type c) override
        {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            if (c == '\n') {
                hub_.addTrace(line_);
                if (tee_) *tee_ << line_ << '\n' << std::flush;
                line_.clear();
            } else if (line_.size() < kMaxLine) {
                line_ += traits_type::to_char_type(c);
            }
            return c;
        }

    private:
        static constexpr size_t kMaxLine = 4096;
        Hub& hub_;
        std::ostream* tee_;
        std::string line_;
    };
    Buffer buffer_;
};

}  // namespace live
