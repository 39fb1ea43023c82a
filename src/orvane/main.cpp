// The orvane program: one executable holding the commands train, grovecmd and predict.
#include <c10/util/Exception.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "orvane/core/allocator.h"
#include "orvane/core/memory.h"
#include "orvane/grovecmd.h"
#include "orvane/predict.h"
#include "orvane/train.h"

namespace {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(const std::vector<std::string>&);
};

const Command kCommands[] = {
    {"train", "train one segmentation network over all classes of a scene", orvane::train::main},
    {"grovecmd", "train forests of networks down a class tree with per-node routers",
     orvane::grovecmd::main},
    {"predict", "segment a scene with a saved model bundle", orvane::predict::main},
};

// The tensor library's warnings (and ours raised through it, as for a gradient scaler without a GPU)
// are the program's own lines on stderr, after what the console holds so far: the library's
// logging would print them behind its own preamble and the source positions of its code.
class PlainWarnings : public c10::WarningHandler {
 public:
  void process(const c10::SourceLocation&, const std::string& msg, const bool) override {
    std::cout.flush();
    std::cerr << "WARNING: " << msg << "\n";
  }
};

void print_usage(std::ostream& out) {
  out << "usage: orvane <command> [options]\n\n"
         "Semantic segmentation of hyperspectral scenes.\n\n"
         "commands:\n";
  for (const Command& c : kCommands) {
    out << "  " << c.name << std::string(10 - std::strlen(c.name), ' ') << c.summary << "\n";
  }
  out << "\nRun 'orvane <command> --help' for the options of a command.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Past the file-size limit a write fails (EFBIG) and is reported, the console's included, rather
  // than ending the program by SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  orvane::tune_allocator();
  static PlainWarnings warnings;
  c10::Warning::set_warning_handler(&warnings);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    print_usage(std::cerr);
    return 2;
  }
  if (args[0] == "-h" || args[0] == "--help") {
    print_usage(std::cout);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (args[0] != c.name) continue;
    try {
      return c.run({args.begin() + 1, args.end()});
    } catch (const std::exception& e) {
      std::cout.flush();
      // An allocation that failed where no step names it: said as such, never as the library's text.
      const auto* error = dynamic_cast<const c10::Error*>(&e);
      if (orvane::is_out_of_memory(e)) std::cerr << orvane::out_of_memory("orvane " + args[0]).what() << "\n";
      else if (error) std::cerr << error->what_without_backtrace() << "\n";
      else std::cerr << e.what() << "\n";
    }
    return 1;
  }
  print_usage(std::cerr);
  std::cerr << "orvane: error: unknown command '" << args[0] << "'\n";
  return 2;
}
