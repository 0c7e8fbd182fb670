// Where the emulated panel's libraries send their messages: one line at a
// time, without its newline. The program decides where lines go and adds
// its own name ("panel-sim: ...").
//
//   options.log = [](const std::string& line) { std::cerr << "tool: " + line + "\n"; };
//   options.log = sim::logTo(messages);   // an ostringstream, in tests
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace sim {

using Log = std::function<void(const std::string& line)>;

// Each line to `out`, which must outlive the log, with a newline.
inline Log logTo(std::ostream& out)
{
    return [&out](const std::string& line) { out << line << '\n'; };
}

}  // namespace sim
