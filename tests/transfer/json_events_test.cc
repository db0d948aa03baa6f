// The transfer commands' JSON: a listener's events and a sender's summary and
// progress, each line parsed by a JSON parser (Python's) and compared whole
// with the times, activities and ports, which vary, stood in for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"
#include "tool_run.h"

namespace {

using corvane::test::listening_name;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::run_program;
using corvane::test::TempDir;

const std::string kTool = CORVANE_TOOL;

// Parses every line as one JSON object and prints it as "EVENT key=value
// ...", keys sorted; the values of `vary` keys as their kind only ("iso" for
// an ISO 8601 UTC time, "str", "int", "num"). A line that is no JSON object
// ends the script with status 3.
constexpr char kNormalise[] = R"(
import json, re, sys
vary = set(sys.argv[1].split(','))
for line in sys.stdin:
    try:
        o = json.loads(line)
    except ValueError:
        print('not JSON: ' + line.rstrip('\n'))
        sys.exit(3)
    if not isinstance(o, dict):
        sys.exit(3)
    parts = [str(o.get('event'))]
    for k in sorted(o):
        v = o[k]
        if k == 'event':
            continue
        if k in vary:
            if isinstance(v, str) and re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z', v):
                v = 'iso'
            elif isinstance(v, bool):
                v = 'bool'
            elif isinstance(v, int):
                v = 'int'
            elif isinstance(v, float):
                v = 'num'
            else:
                v = type(v).__name__
        parts.append('%s=%s' % (k, json.dumps(v, ensure_ascii=False) if isinstance(v, str) and k not in vary else v))
    print(' '.join(parts))
)";

bool have_python() { return run_program({"python3", "-c", "import json"}, 30).status == 0; }

// The body digest as the JSON shows it: XXH3-128 of body, canonical, in hex.
std::string digest_hex(const std::string& body) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(body.data(), body.size()));
  std::string hex;
  char two[3];
  for (const unsigned char b : c.digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string normalised(const std::string& lines, const std::string& vary) {
  corvane::test::ToolOptions opt;
  opt.input = lines;
  const auto r = corvane::test::run_command({"python3", "-c", kNormalise, vary}, opt);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

// A stored, a refused and an abandoned transfer, as the listener's events.
TEST(JsonEvents, ListenerEventsParseAsObjects) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  // A name a JSON string must escape, with a character beyond ASCII.
  const std::string body_name = "say \"caf\xc3\xa9\" \\ now.bin";
  corvane::test::write_file(dir.path() + "/" + body_name, std::string(5000, 'x'));
  const std::string store = dir.path() + "/kept";
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  Program listener({kTool, "listen", "--json", "-q", "--dir", store, "127.0.0.1:0"});
  const std::string first = listener.FirstLine();
  ASSERT_EQ(first.rfind("{\"event\":\"listening\",\"socket\":\"ip:#127.0.0.1[", 0), 0u) << first;
  const std::string port = first.substr(first.find('[') + 1, first.find(']') - first.find('[') - 1);
  const std::string peer = "127.0.0.1:" + port;

  ProgramResult r = run_program({kTool, "send", "-q", peer, dir.path() + "/" + body_name}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_program({kTool, "send", "-q", "--integrity", "--size", "1k", peer}, 60);
  EXPECT_EQ(r.status, 1) << r.err;
  ProgramResult l;
  {
    // The listener interrupted once it has part of a body: it abandons the
    // transfer as it ends.
    Program big({kTool, "send", "-q", "--size", "64G", peer});
    usleep(1'500'000);
    kill(listener.pid(), SIGINT);
    l = listener.Finish(30);
    kill(big.pid(), SIGINT);
    big.Finish(30);
  }
  EXPECT_EQ(l.status, 130) << l.err << l.out;
  // The abandoned transfer's counts depend on how far it got.
  const std::string got = normalised(l.out, "time,activity,peer,socket");
  // The mode the file was stored with, as the listener's umask left it.
  struct stat st;
  ASSERT_EQ(stat((store + "/" + body_name).c_str(), &st), 0);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::vector<std::string> lines = {
      "listening socket=str",
      // The name as JSON writes it: quotes and the backslash escaped, the
      // character beyond ASCII as it is.
      "stored activity=str bytes=5000 digest=\"" + digest_hex(std::string(5000, 'x')) +
          "\" digest_matches=True duplicates=0 fragments=1 mode=\"" + mode +
          "\" name=\"say \\\"caf\xc3\xa9\\\" \\\\ now.bin\" peer=str time=iso",
      "refused peer=str reason=\"invalid authentication type (corvane/RPC runtime) [1c010019]\" "
      "status=\"1c010019\" time=iso",
  };
  std::string want;
  for (const std::string& line : lines) want += line + "\n";
  ASSERT_EQ(got.substr(0, want.size()), want) << got;
  const std::string abandoned = got.substr(want.size());
  EXPECT_TRUE(corvane::test::like(abandoned.c_str(),
                                  "abandoned activity=str bytes=%d cause=\"listener ended\" duplicates=%d fragments=%d "
                                  "peer=str reason=\"the listener ended first\" time=iso written_through=False\n"))
      << abandoned;
  // The name the JSON carries is the file's, byte for byte, once parsed.
  EXPECT_EQ(corvane::test::read_file(store + "/" + body_name), std::string(5000, 'x'));
}

// The sender's summary names the file, the name announced, the peer and the
// start; --verbose adds a progress object a second before it.
TEST(JsonEvents, SenderSummaryAndProgressParse) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  Program listener({kTool, "listen", "-q", "127.0.0.1:0"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult r = run_program({kTool, "send", "-q", "--json", "--verbose", "--size", "2G", name}, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  kill(listener.pid(), SIGINT);
  listener.Finish(30);
  const std::string got = normalised(
      r.out, "start,seconds,bytes,rate,resends,blasts,acknowledgements,duplicates,goodput,fragments,rtt_ms,"
             "window_fragments,digest");
  // At least one progress object, then the summary and nothing after it; a
  // listener that keeps nothing names no file.
  const std::string progress =
      "progress bytes=int rate=int resends=int rtt_ms=num seconds=num window_fragments=int\n";
  ASSERT_EQ(got.rfind(progress, 0), 0u) << got;
  std::size_t at = 0;
  while (got.compare(at, progress.size(), progress) == 0) at += progress.size();
  EXPECT_EQ(got.substr(at),
            "summary acknowledgements=int blasts=int bytes=int digest=str duplicates=int file=None fragments=int "
            "goodput=int name=\"\" peer=\"" + name + "\" resends=int result=\"ok\" resumed=0 seconds=num start=iso "
            "stored_name=None\n");
}

// --verbose says what it is for.
TEST(JsonEvents, VerboseWantsJson) {
  const ProgramResult r = run_program({kTool, "send", "--verbose", "--size", "1k", "127.0.0.1"}, 30);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "corvane: send: --verbose adds progress objects to --json: give both (see 'corvane send --help')\n");
}

}  // namespace
