/*
 * Turns log statements into lines on standard output. A statement that passes the check against
 * max_severity builds a Record, whose destructor stamps the text with time and thread, formats it
 * and passes it to the single console writer. That writer is created by the first call of
 * initialise; until then, records are dropped. The maximum severity is a plain global shared by
 * the whole process, so a change made through one caller affects the others.
 */
#include "model/log.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace soilstep::log {

// Starts at none (0), below the severity of each log macro, so those statements are skipped until
// initialise raises it.
int max_severity = none;

namespace {

const char* label(Severity severity) {
  switch (severity) {
    case fatal: return "FATAL";
    case error: return "ERROR";
    case warning: return "WARN";
    case info: return "INFO";
    case debug: return "DEBUG";
    case verbose: return "VERB";
    default: return "NONE";
  }
}

// Colour escape per severity; info keeps the terminal's colours.
const char* colour(Severity severity) {
  switch (severity) {
    case fatal: return "\x1b[97m\x1b[41m";
    case error: return "\x1b[91m";
    case warning: return "\x1b[93m";
    case debug:
    case verbose: return "\x1b[96m";
    default: return nullptr;
  }
}

/// Writes lines to standard output, coloured when it is a terminal; one lock per line.
class ConsoleWriter {
 public:
  // The terminal check is made once, at construction, so redirected output gets no escape
  // sequences.
  ConsoleWriter() : is_terminal_(::isatty(STDOUT_FILENO) != 0) {}

  // The line must end in a line feed: the coloured path drops the last character and writes its
  // own after the colour reset. The lock covers the separate writes, so lines from several threads
  // do not mix.
  void write(Severity severity, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* escape = is_terminal_ ? colour(severity) : nullptr;
    if (escape == nullptr) {
      std::fwrite(line.data(), 1, line.size(), stdout);
    } else {
      // Reset before the line feed, so that a background colour does not fill the next line.
      std::fputs(escape, stdout);
      std::fwrite(line.data(), 1, line.size() - 1, stdout);
      std::fputs("\x1b[0m\n", stdout);
    }
    // Flushed per line, so that messages are already out if the process ends abruptly.
    std::fflush(stdout);
  }

 private:
  bool is_terminal_;
  std::mutex mutex_;
};

std::unique_ptr<ConsoleWriter> writer;
std::once_flag created;

// Only the first letter counts, in either case: "Error" and "e" both give error. Names with
// another first letter, "none" included, switch logging off.
Severity severity_from_first_letter(const std::string& name) {
  if (name.empty()) return none;
  switch (name[0]) {
    case 'D': case 'd': return debug;
    case 'E': case 'e': return error;
    case 'F': case 'f': return fatal;
    case 'I': case 'i': return info;
    case 'V': case 'v': return verbose;
    case 'W': case 'w': return warning;
    default: return none;
  }
}

}  // namespace

bool exists() { return writer != nullptr; }

void initialise(const std::string& name) {
  bool first = false;
  // Only the call that runs this block sees first turn true. Callers arriving at the same time
  // wait until the writer exists, then apply their own severity below.
  std::call_once(created, [&] {
    first = true;
    writer = std::make_unique<ConsoleWriter>();
    static const std::pair<const char*, Severity> names[] = {
        {"verbose", verbose}, {"debug", debug}, {"info", info},  {"warning", warning},
        {"error", error},     {"fatal", fatal}, {"none", none}};
    for (const auto& [text, severity] : names) {
      if (name == text) {
        max_severity = severity;
        return;
      }
    }
    // Raised to warning for the length of this message, since at error the message itself would be
    // filtered out; the fallback is set right after it.
    max_severity = warning;
    LOG_WARNING("Model::initialise_log")
        << "Unrecognised log severity set. Possible options include \"verbose\", \"debug\", "
           "\"info\", \"warning\", \"error\", \"fatal\", or \"none\". Defaulting to \"error\".";
    max_severity = error;
  });
  if (!first) max_severity = severity_from_first_letter(name);
}

std::string format_line(long long seconds, int milliseconds, Severity severity, long thread_id,
                        const char* function, int line, const std::string& message) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Fills the caller's own struct, where localtime would use a shared buffer that another thread
  // could overwrite.
  localtime_r(&t, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                milliseconds);
  std::ostringstream out;
  out << stamp << ' ';
  const std::string text = label(severity);
  // Pads the label to five characters to keep the columns aligned: "INFO" gets one extra space,
  // "ERROR" none.
  out << text << std::string(text.size() < 5 ? 5 - text.size() : 0, ' ') << ' ';
  out << '[' << thread_id << "] [" << function << '@' << line << "] " << message << '\n';
  return out.str();
}

Record::Record(Severity severity, const char* function, int line)
    : severity_(severity), function_(function), line_(line) {}

// Runs at the end of the log statement, once the whole message has been streamed in, so the time
// stamp is that of completion.
Record::~Record() {
  if (!writer) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const long thread_id = static_cast<long>(::syscall(SYS_gettid));
  // Splits the milliseconds since the epoch: 1234567 becomes 1234 seconds and 567 milliseconds.
  writer->write(severity_, format_line(ms / 1000, static_cast<int>(ms % 1000), severity_,
                                       thread_id, function_, line_, message_.str()));
}

}  // namespace soilstep::log
