// A stand-in for curl on PATH, so that the launcher's downloads and requests
// run without the network. What it does is chosen by the address's last
// path element; every call's arguments are appended to <control>/args, one
// a line, closed by "--end--". Steps that wait do so for a file the test
// creates in the control folder, so no test depends on timing.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

inline constexpr const char* kFakeCurl = R"SH(#!/bin/sh
dir="$FAKE_CURL_DIR"
printf '%s\n' "${0##*/}" >> "$dir/args"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/args"; done
printf -- '--end--\n' >> "$dir/args"
out=""; dump=""; hdr=""; data=""; prev=""; addr=""
for a in "$@"; do
  case "$prev" in
    -o) out="$a" ;;
    -D) dump="$a" ;;
    -H) hdr="$a" ;;
    --data-binary) data="$a" ;;
  esac
  prev="$a"; addr="$a"
done
await() { while [ ! -e "$dir/$1" ]; do sleep 0.01; done; }
seen() {
  case "$hdr" in @*) cp "${hdr#@}" "$dir/seen-headers"; stat -c %a "${hdr#@}" > "$dir/seen-mode" ;; esac
  case "$data" in @*) cp "${data#@}" "$dir/seen-body" ;; esac
}
# The mode of each request and answer file that exists, once the answer is in.
modes() {
  for f in "${data#@}" "${hdr#@}" "$dump" "$out"; do
    if [ -n "$f" ] && [ -e "$f" ]; then printf '%s %s\n' "${f##*/}" "$(stat -c %a "$f")"; fi
  done
}
# Scripted answers: reply-<name>-<n> for the n-th call to an address ending
# in <name>, else reply-<name>; the first line is the status (0: no answer),
# the rest the body. With hold-<name> present the call waits for
# release-<name> after announcing itself as holding-<name>.
name="${addr##*/}"
if [ -e "$dir/reply-$name" ] || [ -e "$dir/reply-$name-1" ]; then
  rm -f "$dir/seen-body"; seen
  n=$(cat "$dir/count-$name" 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > "$dir/count-$name"
  cp "$dir/seen-headers" "$dir/seen-headers-$name-$n"
  [ -e "$dir/seen-body" ] && cp "$dir/seen-body" "$dir/seen-body-$name-$n"
  if [ -e "$dir/hold-$name" ]; then : > "$dir/holding-$name"; await "release-$name"; fi
  reply="$dir/reply-$name-$n"; [ -e "$reply" ] || reply="$dir/reply-$name"
  status=$(head -n 1 "$reply" 2>/dev/null)
  if [ -z "$status" ] || [ "$status" = 0 ]; then echo "curl: (7) Failed to connect" >&2; exit 7; fi
  printf 'HTTP/2 %s\r\n\r\n' "$status" > "$dump"
  tail -n +2 "$reply" > "$out"
  modes > "$dir/seen-modes-$name-$n"
  exit 0
fi
case "$name" in
  ok)
    printf 'hello' > "$out"; echo "fake: fetched" >&2; exit 0 ;;
  fail)
    echo "curl: (22) The requested URL returned error: 404" >&2; exit 22 ;;
  grow)
    await step1; head -c 524288 /dev/zero > "$out"
    await step2; head -c 1048576 /dev/zero >> "$out"
    await step3; exit 0 ;;
  hang)
    exec sleep 60 ;;
  serve-*)
    name="${addr##*/}"; cp "$dir/${name#serve-}" "$out" || exit 22; exit 0 ;;
  probe)
    printf 'HTTP/1.1 302 Found\r\nLocation: https://x/y\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1234\r\n  "quoted"  ' ;;
  created)
    seen
    printf 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-Note: HTTP/1.1 500\r\n\r\n' > "$dump"
    printf '{"id":"7"}' > "$out"; modes > "$dir/seen-modes"; exit 0 ;;
  served)
    # A download site: without -o the probe (its headers from probe-headers,
    # or stuck while probe-hang exists), with -o the file "served".
    if [ -z "$out" ]; then
      if [ -e "$dir/probe-hang" ]; then exec sleep 60; fi
      cat "$dir/probe-headers" 2>/dev/null; exit 0
    fi
    if [ ! -e "$dir/served" ]; then echo "curl: (22) error: 404" >&2; exit 22; fi
    cp "$dir/served" "$out"; exit 0 ;;
  refused)
    seen
    echo "curl: (7) Failed to connect" >&2; exit 7 ;;
  *)
    echo "fake curl: unknown address $addr" >&2; exit 99 ;;
esac
)SH";

// Puts the stand-in first on PATH (once per process) and points it at a
// fresh control folder.
class FakeCurl {
 public:
  FakeCurl() : control_("fake-curl") {
    static const std::string bin = make_program_temp_dir("fake-curl-bin");
    static const bool on_path = [] {
      write_file(bin + "/curl", kFakeCurl);
      chmod((bin + "/curl").c_str(), 0755);
      std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
      return setenv("PATH", path.c_str(), 1) == 0;
    }();
    (void)on_path;
    setenv("FAKE_CURL_DIR", control_.path().c_str(), 1);
  }
  // Lets a waiting step go on.
  void Release(const std::string& step) const { write_file(control_.file(step), ""); }
  // The arguments of every call so far, a vector per call.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls(1);
    std::string all = read_file(control_.file("args"));
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      if (line == "--end--")
        calls.emplace_back();
      else
        calls.back().push_back(line);
    }
    calls.pop_back();
    return calls;
  }
  std::string Seen(const std::string& name) const { return read_file(control_.file(name)); }
  // A file of the control folder, e.g. what the "served" address gives, or
  // what an address ending in "serve-<name>" fetches.
  void Put(const std::string& name, const std::string& data) const {
    write_file(control_.file(name), data);
  }
  void Remove(const std::string& name) const { unlink(control_.file(name).c_str()); }
  // The scripted answer for addresses ending in name: the n-th call's, or
  // with n 0 that of every call without one of its own.
  void Reply(const std::string& name, int status, const std::string& body, int n = 0) const {
    write_file(control_.file("reply-" + name + (n ? "-" + std::to_string(n) : std::string())),
               std::to_string(status) + "\n" + body);
  }
  std::string File(const std::string& name) const { return control_.file(name); }

 private:
  TempDir control_;
};

}  // namespace qmtest
