// Session log: stderr goes into a pipe whose copier thread stamps each line,
// hides the home folder and writes it to this session's file in user/logs.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr size_t FILE_BUFFER_SIZE = 256 * 1024;
// Also the longest piece of text handled as one line; log_thread cuts longer lines at this size.
constexpr size_t READ_BUFFER_SIZE = 64 * 1024;
constexpr size_t ECHO_BUFFER_SIZE = 64 * 1024;
// Must match the text that send_sync builds. It is 10 characters long, so the tests for len > 10
// ask for at least one character after it.
constexpr const char SYNC_PREFIX[] = "\x01log-sync ";
constexpr const char FILTER_NOTICE[] =
    "log: this session's log reached 10 MB: from here on only errors, crash reports and its "
    "last line";

struct LogState {
  // These four flags go from 0 to 1 and are not reset. active is set at the end of log_start, and
  // direct once stderr points at the file. switching and ended are claimed with exchange, so one
  // thread alone makes the switch and one alone writes the last line.
  std::atomic<int> active{0};
  std::atomic<int> direct{0};
  std::atomic<int> switching{0};
  std::atomic<int> ended{0};
  double start_time = 0;
  long utc_offset = 0;  // seconds east of UTC when the log began
  char path[1024] = {};
  int file = -1;
  int pipe_read = -1;
  // The stderr the program started with, used for the echo; -1 means there is no echo.
  int saved_stderr = -1;
  std::atomic<int> stdout_redirected{0};
  // The first form is HOME as given, the second the same path with forward slashes. home_forms
  // says how many of them are searched for.
  char home[2][512] = {};
  size_t home_len[2] = {};
  int home_forms = 0;

  // Touched by the copier thread alone.
  char read_buffer[READ_BUFFER_SIZE];
  char file_buffer[FILE_BUFFER_SIZE];
  size_t file_fill = 0;
  char echo_buffer[ECHO_BUFFER_SIZE];
  size_t echo_fill = 0;
  time_t stamp_second = -1;
  char stamp_hms[16] = {};

  // Bytes the copier has put into the file. Text written straight to it after go_direct is not
  // counted.
  std::atomic<uint64_t> written{0};
  std::atomic<int> filtering{0};
  // Marker numbers: the last one handed out and the last one the copier has reached.
  std::atomic<unsigned> sync_sent{0};
  std::atomic<unsigned> sync_acked{0};
  std::atomic<unsigned> flush_calls{0};
};

LogState g_log;

// ---------------------------------------------------------------------------
// Writing to the file
// ---------------------------------------------------------------------------

void file_write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(g_log.file, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a full or broken disk: the lines are given up
    }
    g_log.written.fetch_add(uint64_t(w), std::memory_order_relaxed);
    p += w;
    n -= size_t(w);
  }
}

void file_buffer_out() {
  if (g_log.file_fill == 0) return;
  file_write_all(g_log.file_buffer, g_log.file_fill);
  // The buffer is emptied even if the write failed, so a broken disk loses lines but can't stop
  // the copier with a full buffer.
  g_log.file_fill = 0;
}

void log_write_buffered(const char* bytes, size_t len) {
  // What is already buffered goes out first, so a piece too large for the buffer, written directly
  // below, still lands in order.
  if (g_log.file_fill + len > FILE_BUFFER_SIZE) file_buffer_out();
  if (len > FILE_BUFFER_SIZE) {
    file_write_all(bytes, len);
    return;
  }
  memcpy(g_log.file_buffer + g_log.file_fill, bytes, len);
  g_log.file_fill += len;
}

// Tells whether a matched home path ends at this character. With the home /home/u1, the text
// /home/u1/x becomes ~/x but /home/u12 stays, because the 2 continues the name. The cast matters
// since isalnum is undefined for negative char values.
bool home_boundary(char c) {
  return !(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_');
}

// Writes the text with every home folder (a whole path component) as "~".
void log_scrub_home(const char* text, size_t len) {
  if (g_log.home_forms == 0) {
    log_write_buffered(text, len);
    return;
  }
  // Text before done has been written; i is the place being looked at.
  size_t done = 0;
  size_t i = 0;
  // Searching for a single first character is enough if both forms share it. A HOME that starts
  // with a backslash has forms that differ there, so the text is then walked byte by byte.
  const bool one_start = g_log.home_forms == 1 || g_log.home[0][0] == g_log.home[1][0];
  while (i < len) {
    if (one_start) {
      // Jump to the next place a home form could begin.
      const void* next = memchr(text + i, g_log.home[0][0], len - i);
      if (!next) break;
      i = size_t(static_cast<const char*>(next) - text);
    }
    bool hit = false;
    for (int f = 0; f < g_log.home_forms && !hit; f++) {
      size_t hl = g_log.home_len[f];
      if (len - i >= hl && text[i] == g_log.home[f][0] &&
          memcmp(text + i, g_log.home[f], hl) == 0 &&
          (i + hl == len || home_boundary(text[i + hl]))) {
        // The unwritten text before the match goes out, then the tilde, and both positions jump
        // past the path so that it is not searched again.
        log_write_buffered(text + done, i - done);
        log_write_buffered("~", 1);
        i += hl;
        done = i;
        hit = true;
      }
    }
    if (!hit) i++;
  }
  log_write_buffered(text + done, len - done);
}

size_t stamp_text(char* out, size_t size) {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  // The clock text is worked out again just when the second changes; the milliseconds are fresh
  // for each line.
  if (wall.tv_sec != g_log.stamp_second) {
    tm t;
    localtime_r(&wall.tv_sec, &t);
    snprintf(g_log.stamp_hms, sizeof g_log.stamp_hms, "%02d:%02d:%02d", t.tm_hour, t.tm_min,
             t.tm_sec);
    g_log.stamp_second = wall.tv_sec;
  }
  double since = native_now_seconds() - g_log.start_time;
  long long ms = llround(since * 1000.0);
  if (ms < 0) ms = 0;
  // At 3.25 seconds into the session this gives a stamp such as [12:34:56.007 +3.250] followed by
  // a space.
  return sig_format(out, size, "[%s.%03ld +%ld.%03ld] ", g_log.stamp_hms,
                    long(wall.tv_nsec / 1000000), long(ms / 1000), long(ms % 1000));
}

void write_stamped(const char* line, size_t len) {
  char stamp[64];
  size_t n = stamp_text(stamp, sizeof stamp);
  log_write_buffered(stamp, n);
  log_scrub_home(line, len);
  log_write_buffered("\n", 1);
}

void log_write_line(const char* line, size_t len) {
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
  // Buffered bytes count too, as they have not been added to written yet.
  uint64_t total = g_log.written.load(std::memory_order_relaxed) + g_log.file_fill;
  if (!g_log.filtering.load(std::memory_order_relaxed) && len + total + 64 > LOG_FILTER_AT) {
    // Filtering starts with the first line that would cross the limit and is not turned off again.
    // The notice adds to the file, so total is taken anew below.
    g_log.filtering.store(1, std::memory_order_relaxed);
    if (total <= LOG_DROP_PAST) write_stamped(FILTER_NOTICE, sizeof FILTER_NOTICE - 1);
    total = g_log.written.load(std::memory_order_relaxed) + g_log.file_fill;
  }
  // Two stages: up to LOG_DROP_PAST a line needs one of the keywords, and beyond it the line must
  // start with "exit:".
  if (g_log.filtering.load(std::memory_order_relaxed)) {
    if (total > LOG_DROP_PAST) {
      // The notice promises the last line: a log without "exit:" means a crash.
      if (len < 5 || memcmp(line, "exit:", 5) != 0) return;
    } else if (!log_line_has_keyword(line, len)) {
      return;
    }
  }
  write_stamped(line, len);
}

// ---------------------------------------------------------------------------
// The copier thread
// ---------------------------------------------------------------------------

// Writes to the saved stderr; a failed write (its reader gone, say) turns the
// echo off for good.
void echo_write(const char* p, size_t n) {
  int fd = g_log.saved_stderr;
  while (fd >= 0 && n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      g_log.saved_stderr = -1;
      return;
    }
    p += w;
    n -= size_t(w);
  }
}

void echo_out() {
  size_t n = g_log.echo_fill;
  g_log.echo_fill = 0;
  echo_write(g_log.echo_buffer, n);
}

void echo_line(const char* line, size_t len) {
  if (g_log.saved_stderr < 0) return;
  // The added newline needs a byte of its own, so a full 65536-byte piece from the reader doesn't
  // fit even an empty buffer and is written directly below, after the earlier lines have gone out.
  if (g_log.echo_fill + len + 1 > ECHO_BUFFER_SIZE) echo_out();
  if (len + 1 > ECHO_BUFFER_SIZE) {
    echo_write(line, len);
    echo_write("\n", 1);
    return;
  }
  memcpy(g_log.echo_buffer + g_log.echo_fill, line, len);
  g_log.echo_buffer[g_log.echo_fill + len] = '\n';
  g_log.echo_fill += len + 1;
}

// Returns true (with its number) for a sync marker.
bool handle_line(const char* line, size_t len, unsigned* marker) {
  // A marker may follow a piece of a line that another thread's stdio left
  // unfinished: that piece goes first, as a line of its own.
  if (const char* m = static_cast<const char*>(memchr(line, SYNC_PREFIX[0], len));
      m && m != line && size_t(line + len - m) > 10 &&
      memcmp(m, SYNC_PREFIX, sizeof SYNC_PREFIX - 1) == 0) {
    // For "abc" followed by marker 7, "abc" is echoed and logged as a line and 7 is then returned
    // as the marker.
    size_t before = size_t(m - line);
    echo_line(line, before);
    log_write_line(line, before);
    line = m;
    len -= before;
  }
  // A marker is neither echoed nor logged, and *marker is set just when the result is true.
  if (len > 10 && memcmp(line, SYNC_PREFIX, sizeof SYNC_PREFIX - 1) == 0) {
    unsigned v = 0;
    for (size_t i = sizeof SYNC_PREFIX - 1; i < len && line[i] >= '0' && line[i] <= '9'; i++)
      v = v * 10 + unsigned(line[i] - '0');
    *marker = v;
    return true;
  }
  echo_line(line, len);
  log_write_line(line, len);
  return false;
}

void* log_thread(void*) {
  native_prepare_thread_for_crash_report();
  char* buf = g_log.read_buffer;
  size_t fill = 0;
  for (;;) {
    // New bytes go behind the unfinished line kept from the last pass. Each pass leaves some room
    // in the buffer, so the size asked for is not zero; a zero-size read would return 0 and look
    // like the end of the pipe.
    ssize_t n = read(g_log.pipe_read, buf + fill, READ_BUFFER_SIZE - fill);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fill += size_t(n);
    size_t start = 0;
    bool have_marker = false;
    unsigned marker = 0;
    for (;;) {
      const char* nl = static_cast<const char*>(memchr(buf + start, '\n', fill - start));
      if (!nl) break;
      size_t len = size_t(nl - (buf + start));
      // If one batch holds several markers the last one is acknowledged; a later number also
      // satisfies those who wait for an earlier one.
      if (handle_line(buf + start, len, &marker)) have_marker = true;
      start += len + 1;
    }
    // A full buffer without a newline is handed on as a line of its own, which makes the room the
    // next read needs.
    if (start == 0 && fill == READ_BUFFER_SIZE) {
      if (handle_line(buf, fill, &marker)) have_marker = true;
      start = fill;
    }
    // The unfinished tail moves to the front. The two ranges can overlap, hence memmove.
    memmove(buf, buf + start, fill - start);
    fill -= start;
    // Both buffers go out after every read, so they join the lines of one batch into few writes
    // without holding text back while the pipe is quiet.
    file_buffer_out();
    echo_out();
    // Acknowledge only once the lines before the marker are in the file: the
    // waiter may end the process right after.
    if (have_marker) g_log.sync_acked.store(marker, std::memory_order_release);
  }
  // The pipe has ended, but a last line without a newline may remain, and it may be a marker
  // someone waits for.
  unsigned marker = 0;
  if (fill > 0 && handle_line(buf, fill, &marker)) {
    file_buffer_out();
    g_log.sync_acked.store(marker, std::memory_order_release);
  }
  file_buffer_out();
  echo_out();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

void take_home_forms() {
  g_log.home_forms = 0;
  const char* home = getenv("HOME");
  if (!home) return;
  size_t n = strlen(home);
  // A very short home such as "/" would match all over the log. The upper bound leaves room for
  // the terminating zero in 512 bytes.
  if (n < 4 || n > 511) return;
  while (n > 1 && (home[n - 1] == '/' || home[n - 1] == '\\')) n--;
  memcpy(g_log.home[0], home, n);
  g_log.home[0][n] = 0;
  g_log.home_len[0] = n;
  g_log.home_forms = 1;
  bool differs = false;
  for (size_t i = 0; i < n; i++) {
    char c = g_log.home[0][i];
    if (c == '\\') {
      c = '/';
      differs = true;
    }
    g_log.home[1][i] = c;
  }
  g_log.home[1][n] = 0;
  g_log.home_len[1] = n;
  if (differs) g_log.home_forms = 2;
}

// The fields run from year to second and are padded with zeros, so sorting by name sorts by time;
// keep_newest depends on this.
void dated_name(char* out, size_t size, const char* folder, const tm& t, const char* suffix) {
  snprintf(out, size, "%s/quillmere_%04d-%02d-%02d_%02d-%02d-%02d%s.log", folder, t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, suffix);
}

// An undated log of an older version goes into the folder under a dated name.
void log_rename_undated(const char* path, const char* folder, const char* suffix) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  tm t;
  localtime_r(&st.st_mtime, &t);
  char dated[1100];
  dated_name(dated, sizeof dated, folder, t, suffix);
  // rename would replace a file of that name, so the undated log stays where it is if the dated
  // name is taken.
  if (access(dated, F_OK) == 0) return;
  rename(path, dated);
}

// Sorts the names newest first and deletes those from index LOG_KEEP_OLDER on. log_start calls it
// before it creates the new file, which therefore comes on top of that number.
void keep_newest(const char* folder) {
  DIR* d = opendir(folder);
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    size_t n = strlen(e->d_name);
    // 14 is the length of the prefix plus ".log", so the two comparisons can't overlap in a short
    // name.
    if (n >= 14 && strncmp(e->d_name, "quillmere_", 10) == 0 &&
        strcmp(e->d_name + n - 4, ".log") == 0) {
      names.emplace_back(e->d_name);
      if (names.size() >= 512) break;
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a > b; });
  for (size_t i = LOG_KEEP_OLDER; i < names.size(); i++) {
    std::string p = std::string(folder) + "/" + names[i];
    unlink(p.c_str());
  }
}

bool is_dev_null(int fd) {
  struct stat st, null_st;
  if (fstat(fd, &st) != 0) return false;
  if (stat("/dev/null", &null_st) != 0) return false;
  // Compares device numbers, so the null device is recognised however the descriptor was opened.
  return S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
}

// Does nothing more if the session end was written earlier, since log_session_end returns once
// direct is set.
void log_at_exit() { log_session_end("the program ended"); }

// Sends a marker and waits until the copier has written all before it. In a
// signal handler stdio's buffers go out with write(2) alone.
bool send_sync(unsigned waits, bool in_handler = false) {
  // Text still held by stdio has to enter the pipe ahead of the marker, or the acknowledgement
  // would not cover it.
  if (in_handler) {
    log_write_pending(stderr, 2);
    if (g_log.stdout_redirected.load(std::memory_order_relaxed)) log_write_pending(stdout, 1);
  } else {
    log_try_flush(stderr);
    if (g_log.stdout_redirected.load(std::memory_order_relaxed)) log_try_flush(stdout);
  }
  // Numbers start at 1, because sync_acked starts at 0 and a marker 0 would look acknowledged
  // already.
  unsigned n = g_log.sync_sent.fetch_add(1, std::memory_order_relaxed) + 1;
  char marker[32];
  size_t len = sig_format(marker, sizeof marker, "%slog-sync %u\n", "\x01", n);
  // A pipe that stays full means a stuck copier: give up rather than block.
  // Time spent waiting for room counts against the same bound.
  double before = native_now_seconds();
  pollfd p{2, POLLOUT, 0};
  // One wait is 2 ms, so 200 waits allow 400 ms here.
  int ready = poll(&p, 1, int(waits) * 2);
  if (ready <= 0 || !(p.revents & POLLOUT)) return false;
  // Turns the time spent into waits: 0.1 s is 50 of them, which leaves 150 of 200 for the
  // acknowledgement.
  double spent_waits = (native_now_seconds() - before) / 0.002;
  if (spent_waits >= double(waits)) return false;
  waits -= unsigned(spent_waits);
  sig_write_all(2, marker, len);
  timespec two_ms{0, 2000000};
  // Runs once more than it sleeps, so the number is checked again after the last sleep.
  for (unsigned i = 0; i <= waits; i++) {
    // The signed difference survives a wrap of the counter: 3 acknowledged against marker
    // 0xFFFFFFFF gives 4, which is past it, while 4 against 5 gives -1.
    if (int(g_log.sync_acked.load(std::memory_order_acquire) - n) >= 0) return true;
    if (i < waits) nanosleep(&two_ms, nullptr);
  }
  return false;
}

// Waits (up to waits x 2 ms) until another thread has switched to direct writes.
void wait_for_direct(unsigned waits) {
  timespec two_ms{0, 2000000};
  for (unsigned i = 0; i < waits && !g_log.direct.load(std::memory_order_acquire); i++)
    nanosleep(&two_ms, nullptr);
}

void go_direct(bool with_line) {
  // Replaces the pipe on descriptor 2 with the file; once no write end is left, the copier's read
  // returns 0 and its thread finishes. The file is open with O_APPEND, so what the copier still
  // writes and what comes directly each go to the end instead of over one another.
  dup2(g_log.file, 2);
  if (g_log.stdout_redirected.load(std::memory_order_relaxed)) dup2(g_log.file, 1);
  // Set after the descriptors are changed, so a thread that sees it finds stderr on the file
  // already.
  g_log.direct.store(1, std::memory_order_release);
  if (!with_line) return;
  // This line bypasses the copier, so it builds its own stamp, with helpers that don't use stdio
  // because a crash handler may be running.
  char clock[16];
  log_clock_text(clock);
  double since = native_now_seconds() - g_log.start_time;
  long ms = since > 0 ? long(since * 1000.0 + 0.5) : 0;
  char line[160];
  size_t n = sig_format(line, sizeof line,
                        "[%s +%ld.%03ld] log: (from here on written straight to the file)\n", clock,
                        ms / 1000, ms % 1000);
  sig_write_all(g_log.file, line, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers shared with the crash handler and the tests
// ---------------------------------------------------------------------------

bool log_line_has_keyword(const char* line, size_t len) {
  static const char* const keywords[] = {"crash", "error", "fail", "lost",    "exception",
                                         "abort", "exit:", "hang", "watchdog"};
  char lower[512];
  // Only the first 511 bytes are searched, in lower case and for parts of words, so "Failed"
  // matches "fail".
  size_t n = std::min<size_t>(len, 511);
  for (size_t i = 0; i < n; i++) lower[i] = char(tolower(static_cast<unsigned char>(line[i])));
  for (const char* k : keywords)
    if (memmem(lower, n, k, strlen(k))) return true;
  return false;
}

void log_format_session_end(char* out, size_t size, const char* text, double seconds) {
  // Whole seconds, cut off: 3725.9 becomes 3725 and prints as 1:02:05. The text starts with
  // "exit:", which log_write_line lets through at any size.
  unsigned total = seconds > 0 ? unsigned(seconds) : 0;
  snprintf(out, size, "exit: the session ended (%s) after %u:%02u:%02u\n", text ? text : "?",
           total / 3600, total / 60 % 60, total % 60);
}

void log_write_pending(FILE* f, int fd) {
#ifdef __GLIBC__
  // glibc keeps a stream's unwritten bytes between these two, and copies a
  // write's bytes in before it moves the end: what lies between is whole even
  // while another thread is in the middle of a call.
  const char* start = f->_IO_write_base;
  const char* end = f->_IO_write_ptr;
  if (start && end > start) sig_write_all(fd, start, size_t(end - start));
#else
  (void)f;
  (void)fd;
#endif
}

void log_try_flush(FILE* f) {
  // If another thread holds the stream the flush is skipped, so a thread stuck inside stdio can't
  // block the caller too.
  if (ftrylockfile(f) == 0) {
    fflush_unlocked(f);
    funlockfile(f);
  }
}

// Uses write(2) alone, so signal handlers can call it. Short writes are continued, and on an error
// the rest is dropped without notice.
void sig_write_all(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, text, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    len -= size_t(w);
  }
}

// A small printf for signal handlers, without stdio or allocation. It knows %s, %c, %d, %u, %x, %p
// and %%, with a zero flag, a width and l for the numbers. Output is cut to size - 1 characters
// and terminated; unlike snprintf it returns the length stored, so callers can pass the result
// straight to a write. A size of 0 writes nothing.
size_t sig_format(char* out, size_t size, const char* fmt, ...) {
  if (size == 0) return 0;
  size_t pos = 0;
  auto put = [&](char c) {
    if (pos + 1 < size) out[pos++] = c;
  };
  va_list ap;
  va_start(ap, fmt);
  for (const char* f = fmt; *f; f++) {
    if (*f != '%') {
      put(*f);
      continue;
    }
    f++;
    bool zero = false;
    int width = 0;
    if (*f == '0') {
      zero = true;
      f++;
    }
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    bool is_long = false;
    if (*f == 'l') {
      is_long = true;
      f++;
    }
    unsigned long long v = 0;
    unsigned base = 10;
    bool negative = false;
    bool prefix = false;
    switch (*f) {
      case '%':
        put('%');
        continue;
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (!s) s = "(null)";
        while (*s) put(*s++);
        continue;
      }
      case 'c':
        put(char(va_arg(ap, int)));
        continue;
      case 'd': {
        long long s = is_long ? va_arg(ap, long) : va_arg(ap, int);
        negative = s < 0;
        // Subtracting in unsigned arithmetic also works for the lowest long, whose negation would
        // overflow.
        v = negative ? 0ull - static_cast<unsigned long long>(s)
                     : static_cast<unsigned long long>(s);
        break;
      }
      case 'u':
        v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
        break;
      case 'x':
        v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
        base = 16;
        break;
      case 'p': {
        void* p = va_arg(ap, void*);
        if (!p) {
          for (const char* s = "(nil)"; *s; s++) put(*s);
          continue;
        }
        v = reinterpret_cast<uintptr_t>(p);
        base = 16;
        prefix = true;
        break;
      }
      case 0:
        // The format ended in the middle of a conversion. Stepping back lets the loop's own step
        // land on the terminating zero instead of beyond it.
        f--;
        continue;
      default:
        // An unknown conversion is printed as it stands and takes no argument.
        put('%');
        put(*f);
        continue;
    }
    char digits[24];
    int nd = 0;
    // Digits come out lowest first and are printed in reverse below. The body runs once even for
    // 0, so 0 prints as one digit.
    do {
      unsigned d = unsigned(v % base);
      digits[nd++] = char(d < 10 ? '0' + d : 'a' + d - 10);
      v /= base;
    } while (v != 0);
    if (negative) put('-');
    if (prefix) {
      put('0');
      put('x');
    }
    // The width covers the digits alone, not a sign or 0x: %03d gives 007 for 7 and -005 for -5.
    for (int i = nd; i < width; i++) put(zero ? '0' : ' ');
    while (nd > 0) put(digits[--nd]);
  }
  va_end(ap);
  out[pos] = 0;
  return pos;
}

void log_clock_text(char out[16]) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Adds the offset stored at the start instead of calling localtime_r, which may take a lock and
  // so doesn't belong in a signal handler.
  long t = long(ts.tv_sec) + g_log.utc_offset;
  // Keeps the result within 0 to 86399 for negative times too: -1 becomes 86399, that is 23:59:59.
  long day = ((t % 86400) + 86400) % 86400;
  sig_format(out, 16, "%02d:%02d:%02d.%03ld", int(day / 3600), int(day / 60 % 60), int(day % 60),
             long(ts.tv_nsec / 1000000));
}

// Returns true once the copier has written everything sent before the call; false means no copier
// is in use or the wait ran out.
bool log_sync(unsigned waits) {
  if (!g_log.active.load(std::memory_order_acquire) || g_log.direct.load(std::memory_order_acquire))
    return false;
  return send_sync(waits);
}

uint64_t log_bytes_written() { return g_log.written.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

int log_start(const char* folder) {
  // A second call changes nothing and reports success.
  if (g_log.active.load(std::memory_order_acquire)) return 0;
  g_log.start_time = native_now_seconds();
  {
    time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    g_log.utc_offset = t.tm_gmtoff;
  }
  take_home_forms();
  native_make_folders(folder, 0777);

  std::string parent = ".";
  // The folder user/logs gives user, a plain logs gives the current folder, and /logs gives an
  // empty string that becomes the root below.
  if (const char* slash = strrchr(folder, '/')) parent.assign(folder, size_t(slash - folder));
  if (parent.empty()) parent = "/";
  log_rename_undated((parent + "/quillmere.log").c_str(), folder, "");
  log_rename_undated((parent + "/quillmere-crashed.log").c_str(), folder, "-crashed");
  // Runs after the renames, so the logs just given dated names are counted as well.
  keep_newest(folder);

  time_t now = time(nullptr);
  tm t;
  localtime_r(&now, &t);
  static const char* const suffixes[] = {"", "_2", "_3", "_4", "_5", "_6", "_7", "_8", "_9"};
  int fd = -1;
  for (const char* suffix : suffixes) {
    dated_name(g_log.path, sizeof g_log.path, folder, t, suffix);
    // O_EXCL refuses an existing file, so a second session in the same second moves on to _2. Any
    // error other than EEXIST ends the search.
    fd = open(g_log.path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    g_log.path[0] = 0;
    return -1;
  }
  g_log.file = fd;

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    close(fd);
    g_log.file = -1;
    g_log.path[0] = 0;
    return -1;
  }
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);  // bursts must not block game threads
  g_log.pipe_read = p[0];

  // Text buffered so far belongs to the old destinations and must leave before the descriptors
  // change.
  fflush(stdout);
  fflush(stderr);
  struct stat st;
  // The copy is numbered 3 or higher, so it can't take the place of a closed standard descriptor.
  // A closed or null stderr gets no echo.
  if (fstat(2, &st) == 0 && !is_dev_null(2)) g_log.saved_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  // stdout joins the log if it is closed or goes to the null device; otherwise it keeps its own
  // destination.
  if (fstat(1, &st) != 0 || is_dev_null(1)) g_log.stdout_redirected.store(1);
  dup2(p[1], 2);
  if (g_log.stdout_redirected.load()) dup2(p[1], 1);
  close(p[1]);  // the copier sees the end once stderr (and stdout) move away

  pthread_t th;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool started = pthread_create(&th, &attr, log_thread, nullptr) == 0;
  pthread_attr_destroy(&attr);
  // Without a copier nobody would empty the pipe and writers would block once it was full, so
  // output goes straight to the file.
  if (!started) go_direct(false);
  // Set last, with release order, so that a thread that sees it also sees the fields filled in
  // above.
  g_log.active.store(1, std::memory_order_release);
  if (started) atexit(log_at_exit);
  return 0;
}

void log_flush() {
  unsigned n = g_log.flush_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // Just every fourth call flushes: the 4th, the 8th and so on.
  if (n % 4 != 0) return;
  if (!g_log.active.load(std::memory_order_acquire) || g_log.direct.load(std::memory_order_acquire))
    return;
  log_try_flush(stderr);
  if (g_log.stdout_redirected.load(std::memory_order_relaxed)) log_try_flush(stdout);
}

void log_switch_to_direct() {
  if (!g_log.active.load(std::memory_order_acquire) ||
      g_log.direct.load(std::memory_order_acquire)) {
    log_write_pending(stderr, 2);
    return;
  }
  // Whoever sets switching first does the switch, be it this function or log_session_end.
  if (g_log.switching.exchange(1)) {
    // The session end is switching: let it finish, so that the crash report
    // goes straight into the file rather than into a pipe nobody may copy.
    wait_for_direct(200);
    log_write_pending(stderr, 2);
    return;
  }
  // Lets the copier finish the earlier lines so that the report follows them. The result is
  // ignored: after a timeout the switch is made all the same.
  send_sync(200, true);
  go_direct(true);
}

void log_session_end(const char* text) {
  if (!g_log.active.load(std::memory_order_acquire) || g_log.direct.load(std::memory_order_acquire))
    return;
  if (g_log.ended.exchange(1)) {
    // Another thread is writing the line; this caller may end the process
    // next, which would lose it in the pipe. Wait as long as that writer may.
    wait_for_direct(500);
    return;
  }
  char line[512];
  log_format_session_end(line, sizeof line, text, native_now_seconds() - g_log.start_time);
  // Goes through stderr and the copier, so the last line is stamped like the others; send_sync
  // then waits for it before the switch.
  fputs(line, stderr);
  if (g_log.switching.exchange(1)) return;
  send_sync(500);
  go_direct(false);
}

// Empty until log_start has opened a file, and empty again if it fails.
const char* log_file_path() { return g_log.path; }
