// The text of a transfer's progress display, from a snapshot of its counts.
// Pure: nothing is printed, nothing allocated, no stdio, so a caller may
// format from the interval alarm's task as well as from its main line.
//
// On a terminal the display is one line rewritten in place: the text starts
// with a carriage return and has no line end, and blanks cover what a longer
// previous line left behind; the caller ends the line with "\n" when the
// transfer ends. Elsewhere it is one plain line, ending in "\n", for printing
// every few seconds. Sizes and rates are in binary units (B, KiB, MiB, GiB,
// TiB) with one decimal, truncated, as the sizes given on the command line
// are binary multiples.
#ifndef CORVANE_TOOLS_PROGRESS_DISPLAY_H
#define CORVANE_TOOLS_PROGRESS_DISPLAY_H

#include <cstddef>
#include <cstdint>

namespace corvane::tool {

struct ProgressSnapshot {
  const char* who;  // the line starts "corvane WHO: "; up to 16 characters are used
  std::uint64_t done;         // bytes so far
  std::uint64_t total;        // bytes in all, when total_known
  bool total_known;
  std::uint64_t elapsed_ns;   // since the transfer began
  std::uint64_t resends;      // or whatever count_name counts
  bool terminal;              // the display goes to a terminal
  const char* count_name;     // the count's name, singular ("duplicate"); null: "resend"
  // What the line names: the file (null or "": none; printable UTF-8 only,
  // as the caller checked), and how many more transfers the counts cover.
  const char* name = nullptr;
  std::uint32_t others = 0;
  // The rate over the last seconds, when rate_known; else the average since
  // the start. Time left follows the rate shown.
  bool rate_known = false;
  std::uint64_t rate = 0;
  // The terminal's width: the line keeps within columns - 1 characters (the
  // name cut first, with "..."), so that it never wraps; 0: no limit.
  std::size_t columns = 0;
};

// The rate over the last few seconds, from samples of a count that only
// grows: at most kSamples, one a second.
class RateWindow {
 public:
  static constexpr int kSamples = 6;  // five seconds between the first and the last

  void reset() { count_ = 0; }
  void add(std::int64_t now_ns, std::uint64_t total);
  // Bytes a second between the oldest sample and the newest; false with
  // fewer than two.
  bool rate(std::uint64_t* out) const;

 private:
  std::int64_t at_[kSamples] = {};
  std::uint64_t total_[kSamples] = {};
  int next_ = 0;
  int count_ = 0;
};

// Room for the longest text format_progress writes, its terminating NUL and
// the blanks that cover a previous line of up to this length.
constexpr std::size_t kProgressTextSize = 512;

// Writes the display's text for s into out (kProgressTextSize bytes),
// terminated, and returns its length. previous_width is the width of the
// line now on the terminal (0 for none; ignored elsewhere); *width receives
// the width of this one, for the next call.
std::size_t format_progress(const ProgressSnapshot& s, std::size_t previous_width, char* out, std::size_t* width);

// "1.5 MiB" for 1572864: a byte count in binary units, into out (at least 16
// bytes), terminated; returns its length.
std::size_t format_binary_size(std::uint64_t bytes, char* out);

}  // namespace corvane::tool

#endif
