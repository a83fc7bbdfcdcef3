// The titles' small runtime: svc calls, text formatting, report lines, the
// srv: port and cfg's block request.
#include "qm_guest.h"

// Wraps the register-level svc stubs in plain calls: arguments are packed into a SvcRegs, the stub
// runs, and results are read back from the same struct, with the result code in r0 and a new
// handle or count in r1. On top of that sit a bounded text formatter that feeds say, and service
// requests built in the calling thread's command buffer. srv_init must succeed before
// srv_get_service, because both use the session kept in g_srv.
uint32_t svc_create_thread(uint32_t* handle, void (*entry)(uint32_t), uint32_t arg, void* stack_top,
                           int32_t priority, int32_t processor) {
  SvcRegs r = {{(uint32_t)priority, (uint32_t)(uintptr_t)entry, arg, (uint32_t)(uintptr_t)stack_top,
                (uint32_t)processor, 0}};
  qm_svc_create_thread(&r);
  *handle = r.r[1];
  return r.r[0];
}

void svc_sleep_ns(int64_t ns) {
  // A 64-bit time travels as two registers, low word first. The shift is done on the unsigned
  // value so that a negative time keeps its bit pattern.
  SvcRegs r = {{(uint32_t)ns, (uint32_t)((uint64_t)ns >> 32), 0, 0, 0, 0}};
  qm_svc_sleep_thread(&r);
}

// Shared path for calls that return a new handle in r1. The handle is stored even when the result
// is a failure, so callers must check the result before using it.
static uint32_t create1(void (*stub)(SvcRegs*), uint32_t* handle, uint32_t a1, uint32_t a2) {
  SvcRegs r = {{0, a1, a2, 0, 0, 0}};
  stub(&r);
  *handle = r.r[1];
  return r.r[0];
}

uint32_t svc_create_event(uint32_t* handle, uint32_t reset_type) {
  return create1(qm_svc_create_event, handle, reset_type, 0);
}
uint32_t svc_create_mutex(uint32_t* handle, int locked) {
  return create1(qm_svc_create_mutex, handle, (uint32_t)locked, 0);
}
uint32_t svc_create_semaphore(uint32_t* handle, int32_t initial, int32_t maximum) {
  return create1(qm_svc_create_semaphore, handle, (uint32_t)initial, (uint32_t)maximum);
}
uint32_t svc_create_timer(uint32_t* handle, uint32_t reset_type) {
  return create1(qm_svc_create_timer, handle, reset_type, 0);
}
uint32_t svc_create_address_arbiter(uint32_t* handle) {
  return create1(qm_svc_create_address_arbiter, handle, 0, 0);
}

// Shared path for calls that take one handle in r0 and give back only a result code.
static uint32_t on_handle(void (*stub)(SvcRegs*), uint32_t handle) {
  SvcRegs r = {{handle, 0, 0, 0, 0, 0}};
  stub(&r);
  return r.r[0];
}

uint32_t svc_signal_event(uint32_t handle) { return on_handle(qm_svc_signal_event, handle); }
uint32_t svc_clear_event(uint32_t handle) { return on_handle(qm_svc_clear_event, handle); }
uint32_t svc_release_mutex(uint32_t handle) { return on_handle(qm_svc_release_mutex, handle); }
uint32_t svc_cancel_timer(uint32_t handle) { return on_handle(qm_svc_cancel_timer, handle); }
uint32_t svc_close_handle(uint32_t handle) { return on_handle(qm_svc_close_handle, handle); }

uint32_t svc_release_semaphore(int32_t* old_count, uint32_t handle, int32_t count) {
  SvcRegs r = {{0, handle, (uint32_t)count, 0, 0, 0}};
  qm_svc_release_semaphore(&r);
  // The previous count is optional; pass null to ignore it.
  if (old_count) *old_count = (int32_t)r.r[1];
  return r.r[0];
}

uint32_t svc_set_timer(uint32_t handle, int64_t initial_ns, int64_t interval_ns) {
  // The interval is split around the initial time: its low word goes in r1 and its high word in
  // r4, while the initial time fills r2 and r3.
  SvcRegs r = {{handle, (uint32_t)interval_ns, (uint32_t)initial_ns,
                (uint32_t)((uint64_t)initial_ns >> 32), (uint32_t)((uint64_t)interval_ns >> 32), 0}};
  qm_svc_set_timer(&r);
  return r.r[0];
}

uint32_t svc_arbitrate_address(uint32_t arbiter, uint32_t address, uint32_t type, int32_t value,
                               int64_t timeout_ns) {
  SvcRegs r = {{arbiter, address, type, (uint32_t)value, (uint32_t)timeout_ns,
                (uint32_t)((uint64_t)timeout_ns >> 32)}};
  qm_svc_arbitrate_address(&r);
  return r.r[0];
}

uint32_t svc_wait1(uint32_t handle, int64_t timeout_ns) {
  // The timeout sits in r2 and r3, leaving r1 unused.
  SvcRegs r = {{handle, 0, (uint32_t)timeout_ns, (uint32_t)((uint64_t)timeout_ns >> 32), 0, 0}};
  qm_svc_wait_synchronization1(&r);
  return r.r[0];
}

uint32_t svc_wait_n(int32_t* index, const uint32_t* handles, int32_t count, int wait_all,
                    int64_t timeout_ns) {
  // Here the timeout is split, low word in r0 and high word in r4, with the handle list and its
  // options between them.
  SvcRegs r = {{(uint32_t)timeout_ns, (uint32_t)(uintptr_t)handles, (uint32_t)count, (uint32_t)wait_all,
                (uint32_t)((uint64_t)timeout_ns >> 32), 0}};
  qm_svc_wait_synchronization_n(&r);
  if (index) *index = (int32_t)r.r[1];
  return r.r[0];
}

uint64_t svc_get_system_tick(void) {
  SvcRegs r = {{0, 0, 0, 0, 0, 0}};
  qm_svc_get_system_tick(&r);
  return ((uint64_t)r.r[1] << 32) | r.r[0];
}

uint32_t svc_connect_to_port(uint32_t* handle, const char* name) {
  SvcRegs r = {{0, (uint32_t)(uintptr_t)name, 0, 0, 0, 0}};
  qm_svc_connect_to_port(&r);
  *handle = r.r[1];
  return r.r[0];
}

uint32_t svc_send_sync_request(uint32_t session) {
  return on_handle(qm_svc_send_sync_request, session);
}

uint32_t svc_map_memory_block(uint32_t handle, uint32_t address) {
  SvcRegs r = {{handle, address, 3, 3, 0, 0}};
  qm_svc_map_memory_block(&r);
  return r.r[0];
}

void svc_output(const char* text, uint32_t length) {
  SvcRegs r = {{(uint32_t)(uintptr_t)text, length, 0, 0, 0, 0}};
  qm_svc_output_debug_string(&r);
}

void svc_break(uint32_t reason) {
  SvcRegs r = {{reason, 0, 0, 0, 0, 0}};
  qm_svc_break(&r);
}

size_t qm_strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

int qm_memcmp(const void* a, const void* b, size_t n) {
  const uint8_t* x = (const uint8_t*)a;
  const uint8_t* y = (const uint8_t*)b;
  for (size_t i = 0; i < n; ++i) {
    // Bytes compare as unsigned, so 0x80 ranks above 0x7F.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

int qm_strcmp(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  // The casts make bytes above 0x7F rank after ASCII even where char is signed.
  return (uint8_t)*a - (uint8_t)*b;
}

// Output cursor for the formatter. len counts the characters requested, including those that did
// not fit, so it can exceed size.
typedef struct {
  char* out;
  size_t size;
  size_t len;
} Sink;

static void put(Sink* s, char c) {
  // Keeps one byte back for the terminator: size 4 stores three characters. Writing the test as
  // len + 1 also makes size 0 store nothing, without an unsigned underflow.
  if (s->len + 1 < s->size) s->out[s->len] = c;
  s->len++;
}

static void put_number(Sink* s, uint64_t v, unsigned base, int upper, int negative, int width,
                       char pad) {
  // The longest case, a 64-bit value in base 10, needs 20 digits.
  char digits[24];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are emitted in reverse below. The body runs at least once so
  // that zero prints as 0.
  do {
    digits[n++] = set[v % base];
    v /= base;
  } while (v);
  int total = n + negative;
  // With zero padding the sign goes before the padding, otherwise after it: -42 in width 5 gives
  // -0042 or two spaces and -42.
  if (negative && pad == '0') put(s, '-');
  for (; total < width; ++total) put(s, pad);
  if (negative && pad != '0') put(s, '-');
  while (n) put(s, digits[--n]);
}

int qm_vformat(char* out, size_t size, const char* fmt, va_list ap) {
  Sink s = {out, size, 0};
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      put(&s, *fmt);
      continue;
    }
    ++fmt;
    char pad = ' ';
    int width = 0;
    if (*fmt == '0') {
      pad = '0';
      ++fmt;
    }
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    int longs = 0;
    while (*fmt == 'l') ++longs, ++fmt;
    switch (*fmt) {
      case 'd': {
        int64_t v = longs >= 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
        // Negating in unsigned arithmetic gives the right magnitude even for the most negative
        // value, where a signed negation would overflow.
        put_number(&s, v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v, 10, 0, v < 0, width, pad);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        uint64_t v = longs >= 2 ? va_arg(ap, unsigned long long)
                     : longs    ? va_arg(ap, unsigned long)
                                : va_arg(ap, unsigned);
        put_number(&s, v, *fmt == 'u' ? 10 : 16, *fmt == 'X', 0, width, pad);
        break;
      }
      case 's': {
        const char* t = va_arg(ap, const char*);
        size_t n = qm_strlen(t);
        // Strings are right-aligned with spaces, even when the format asked for zeros.
        for (size_t i = n; (int)i < width; ++i) put(&s, ' ');
        while (*t) put(&s, *t++);
        break;
      }
      case 'c':
        put(&s, (char)va_arg(ap, int));
        break;
      case '%':
        put(&s, '%');
        break;
      // Also reached when the format ends in a lone percent sign. The buffer gets no terminator on
      // this path, so a caller must not read it as a string after -1.
      default:
        return -1;
    }
  }
  // Truncated text ends in the last byte: 300 characters into 256 bytes put the zero at index 255.
  // The return value still reports 300.
  if (size) out[s.len < size ? s.len : size - 1] = 0;
  return (int)s.len;
}

int qm_format(char* out, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = qm_vformat(out, size, fmt, ap);
  va_end(ap);
  return n;
}

void say(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = qm_vformat(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // Measures the stored text instead of using n, which exceeds the buffer when the line was
  // truncated.
  svc_output(line, (uint32_t)qm_strlen(line));
}

uint32_t ipc_request(uint32_t session) {
  uint32_t r = svc_send_sync_request(session);
  // A failed svc takes precedence, since the buffer then holds no reply to trust; otherwise word 1
  // carries the service's own result.
  return r ? r : ipc_buffer()[1];
}

// Session opened by srv_init and reused for each service lookup.
static uint32_t g_srv;

uint32_t srv_init(void) {
  uint32_t r = svc_connect_to_port(&g_srv, "srv:");
  if (r) return r;
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x00010002;  // RegisterClient, with the process id translate word
  cmd[1] = 0x20;
  cmd[2] = 0;
  return ipc_request(g_srv);
}

uint32_t srv_get_service(uint32_t* handle, const char* name) {
  uint32_t* cmd = ipc_buffer();
  // Starting from zero pads a name shorter than eight bytes, and the array gives the bytes word
  // alignment for the copy into the command.
  uint32_t words[2] = {0, 0};
  size_t n = qm_strlen(name);
  for (size_t i = 0; i < n && i < 8; ++i) ((char*)words)[i] = name[i];
  cmd[0] = 0x00050100;
  cmd[1] = words[0];
  cmd[2] = words[1];
  cmd[3] = (uint32_t)n;
  cmd[4] = 0;
  // The reply overwrites the request in the same buffer, so word 3, which held the name length, is
  // read as the handle after success.
  uint32_t r = ipc_request(g_srv);
  *handle = r ? 0 : cmd[3];
  return r;
}

uint32_t cfg_get_config_block(uint32_t cfg, uint32_t block, uint32_t address, uint32_t size) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x00010082;  // GetConfigInfoBlk2
  cmd[1] = size;
  cmd[2] = block;
  // The size sits above the low four bits: 0x20 gives 0x20C.
  cmd[3] = (size << 4) | 0xC;  // a buffer the service writes
  cmd[4] = address;
  return ipc_request(cfg);
}

// Folds x into about -pi to pi by repeated steps, because the short series is accurate only near
// zero; the cost grows with the size of x.
float qm_sine(float x) {
  while (x > 3.14159265f) x -= 6.2831853f;
  while (x < -3.14159265f) x += 6.2831853f;
  float x2 = x * x, term = x, sum = x;
  for (int n = 1; n < 8; ++n) {
    // Each term comes from the one before, avoiding powers and factorials: n = 1 turns x into
    // -x^3/6, and n = 7 ends at x^15.
    term *= -x2 / (float)((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}
