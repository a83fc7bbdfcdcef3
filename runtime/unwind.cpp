// The crash report's backtrace and names, safe inside a signal handler: the
// frames are walked from the signal's context with each module's own
// call-frame tables (.eh_frame_hdr), and named from its dynamic symbols.
// The compiler's unwinder is not used there: the tables a JIT registers with
// it are sorted on first use, with malloc, under its own lock, which a
// thread that crashed inside malloc or inside a throw may hold. Nothing here
// allocates or takes a lock but the loader's list lock of dl_iterate_phdr
// (held only while a library is linked in or out); the stack is read with
// process_vm_readv, so a wild frame ends the walk instead of faulting again.
#include <elf.h>
#include <link.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "runtime/log_internal.h"

namespace {

// DWARF register numbers of x86-64: 0-15 the integer registers, 16 the
// return address.
constexpr int UNWIND_REGS = 17, UNWIND_RSP = 7, UNWIND_RA = 16;
// Indexed by DWARF number, which differs from the order of the context's own array: entry 7 is
// REG_RSP, to match UNWIND_RSP, and entry 16 is REG_RIP, so the interrupted pc starts out in the
// return address slot.
constexpr int UNWIND_GREGS[UNWIND_REGS] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                           REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                           REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};

char g_unwind_program[512];  // the executable's path, which the loader leaves unnamed

// The kernel does the copy, so an unmapped address comes back as an error or a short count, not as
// a fault. Only a full 8 bytes counts as success.
bool unwind_read_stack(uintptr_t address, uint64_t* out) {
  iovec local{out, sizeof *out}, remote{reinterpret_cast<void*>(address), sizeof *out};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(sizeof *out);
}

// A reader of the tables' bytes, which lie in a loaded module.
struct UnwindBytes {
  const uint8_t* at;
  const uint8_t* end;
  // Once cleared it is not set again, so a caller may make several reads and test it once. Values
  // read before that test may be zeros or nonsense.
  bool ok = true;

  uint8_t u8() {
    if (at >= end) return ok = false, 0;
    return *at++;
  }
  template <typename T>
  T fixed() {
    T v{};
    if (end - at < ptrdiff_t(sizeof v)) return ok = false, v;
    // Copied, not dereferenced, because fields in the tables need not be aligned for their type.
    memcpy(&v, at, sizeof v);
    at += sizeof v;
    return v;
  }
  // Seven bits come from each byte, lowest first, until a byte with its top bit clear: 0x90 0x01
  // gives 0x10 + (1 << 7) = 144. Bytes past bit 63 are read but dropped, and running off the end
  // stops the loop through ok.
  uint64_t uleb() {
    uint64_t v = 0;
    for (int shift = 0; ok; shift += 7) {
      const uint8_t b = u8();
      if (shift < 64) v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  int64_t sleb() {
    uint64_t v = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      b = u8();
      if (shift < 64) v |= uint64_t(b & 0x7F) << shift;
      shift += 7;
    } while (ok && (b & 0x80));
    // Bit 0x40 of the last byte is the sign and is spread over the bits not read: the single byte
    // 0x78 leaves shift at 7 and becomes -8.
    if (shift < 64 && (b & 0x40)) v |= ~uint64_t(0) << shift;
    return int64_t(v);
  }
  // A pointer in the DW_EH_PE encoding `enc`; datarel is from `data`.
  uintptr_t pointer(uint8_t enc, uintptr_t data = 0) {
    // Taken before the value is read, since a pc-relative pointer counts from the address of its
    // own field.
    const uintptr_t here = uintptr_t(at);
    uint64_t v = 0;
    // The low four bits give the size and sign of the stored value, the next three what it is
    // relative to, and the top bit whether the result is the address of the pointer. 0x1B is thus
    // a signed 4-byte offset from the field itself.
    switch (enc & 0x0F) {
      case 0x00:
        v = fixed<uint64_t>();
        break;
      case 0x01:
        v = uleb();
        break;
      case 0x02:
        v = fixed<uint16_t>();
        break;
      case 0x03:
        v = fixed<uint32_t>();
        break;
      case 0x04:
        v = fixed<uint64_t>();
        break;
      case 0x09:
        v = uint64_t(sleb());
        break;
      case 0x0A:
        v = uint64_t(int64_t(fixed<int16_t>()));
        break;
      case 0x0B:
        v = uint64_t(int64_t(fixed<int32_t>()));
        break;
      case 0x0C:
        v = fixed<uint64_t>();
        break;
      // The length of an unknown form is unknown too, so nothing after it could be read. The
      // "omitted" mark 0xFF also ends here.
      default:
        ok = false;
        return 0;
    }
    switch (enc & 0x70) {
      case 0x00:
        break;
      case 0x10:
        v += here;
        break;
      case 0x30:
        v += data;
        break;
      default:
        ok = false;
        return 0;
    }
    // The indirect load goes through the checked read, so a bad address clears ok and does not
    // fault inside the handler.
    if (enc & 0x80) ok = ok && unwind_read_stack(uintptr_t(v), &v);
    return uintptr_t(v);
  }
};

// pc is the question, set before the loader's list is walked; the callback fills in the rest. The
// pointers refer to the module's own mapping and the loader's data, so they hold only while the
// module stays loaded.
struct UnwindModule {
  uintptr_t pc = 0;
  const uint8_t* eh_frame_hdr = nullptr;
  const ElfW(Dyn) * dynamic = nullptr;
  uintptr_t base = 0;   // what the loader added to the file's addresses
  uintptr_t start = 0;  // the lowest address mapped
  const char* name = nullptr;
  bool found = false;
};

// Called by dl_iterate_phdr for one module at a time. The first pass over the segments decides
// whether pc lies in a loaded one and finds the lowest; only then does the second pass note the
// tables.
int unwind_find_module(dl_phdr_info* info, size_t, void* data) {
  auto* m = static_cast<UnwindModule*>(data);
  bool inside = false;
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + p.p_vaddr;
    if (start < lowest) lowest = start;
    if (m->pc >= start && m->pc < start + p.p_memsz) inside = true;
  }
  // Zero asks for the next module; the 1 returned at the end stops the walk at the match.
  if (!inside) return 0;
  m->found = true;
  m->base = info->dlpi_addr;
  // Mappings begin on page boundaries, so a lowest segment at 0x401234 is reported as starting at
  // 0x401000.
  m->start = lowest & ~uintptr_t(0xFFF);
  m->name = info->dlpi_name;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_GNU_EH_FRAME)
      m->eh_frame_hdr = reinterpret_cast<const uint8_t*>(info->dlpi_addr + p.p_vaddr);
    if (p.p_type == PT_DYNAMIC)
      m->dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + p.p_vaddr);
  }
  return 1;
}

// Needs a freshly made m, because found is not cleared here and an earlier match would remain.
bool unwind_module_of(uintptr_t pc, UnwindModule* m) {
  m->pc = pc;
  dl_iterate_phdr(unwind_find_module, m);
  return m->found;
}

// How a register of the caller is found, from the callee's state.
struct UnwindRule {
  // AT_CFA means saved in memory at CFA + value, while CFA_PLUS means that sum is itself the
  // register's value. For REGISTER, value is a register number. The two expression kinds differ in
  // the same way: the result is an address to load from, or the value itself.
  enum Kind : uint8_t { SAME, UNDEFINED, AT_CFA, CFA_PLUS, REGISTER, AT_EXPRESSION, EXPRESSION };
  Kind kind = SAME;
  int64_t value = 0;
  // Points into the module's table, not to a copy.
  const uint8_t* expression = nullptr;
  size_t length = 0;
};

// The rules in force at one pc. The defaults describe the first instruction of a function, where
// only the return address has been pushed: the CFA is rsp + 8 and the registers are unchanged.
struct UnwindRow {
  UnwindRule regs[UNWIND_REGS];
  bool cfa_by_expression = false;
  uint64_t cfa_reg = UNWIND_RSP;
  int64_t cfa_offset = 8;
  const uint8_t* cfa_expression = nullptr;
  size_t cfa_length = 0;
};

struct UnwindFrame {
  uint64_t regs[UNWIND_REGS];
  // Where this is false the value in regs means nothing, and any rule or expression that needs it
  // has to fail.
  bool known[UNWIND_REGS];
};

// A DWARF expression over the frame's registers: the few operations the
// compilers' and the C library's tables use.
bool unwind_evaluate(const uint8_t* code, size_t length, const UnwindFrame& f, bool push_cfa,
                     uint64_t cfa, uint64_t* out) {
  uint64_t stack[16];
  int n = 0;
  // A register's expression starts with the CFA on the stack. The expression that computes the CFA
  // itself cannot, as there is none yet.
  if (push_cfa) stack[n++] = cfa;
  UnwindBytes b{code, code + length};
  while (b.ok && b.at < b.end) {
    const uint8_t op = b.u8();
    // Tested once for all operations: each pushes at most one entry, so the 16 slots cannot
    // overflow.
    if (n >= 15) return false;
    // The operand is part of the opcode: 0x38 pushes 8.
    if (op >= 0x30 && op <= 0x4F) {
      stack[n++] = op - 0x30u;
    } else if (op >= 0x70 && op <= 0x8F) {
      // The register number is in the opcode and an offset follows: 0x77 0x08 pushes rsp + 8.
      const int reg = op - 0x70;
      const int64_t offset = b.sleb();
      if (reg >= UNWIND_REGS || !f.known[reg]) return false;
      stack[n++] = f.regs[reg] + uint64_t(offset);
    } else if (op == 0x06) {
      // Replaces the address on top with the 8 bytes it points to.
      if (n < 1 || !unwind_read_stack(stack[n - 1], &stack[n - 1])) return false;
    } else if (op == 0x08) {
      stack[n++] = b.u8();
    } else if (op == 0x09) {
      stack[n++] = uint64_t(int64_t(int8_t(b.u8())));
    } else if (op == 0x0A) {
      stack[n++] = b.fixed<uint16_t>();
    } else if (op == 0x0B) {
      stack[n++] = uint64_t(int64_t(b.fixed<int16_t>()));
    } else if (op == 0x0C) {
      stack[n++] = b.fixed<uint32_t>();
    } else if (op == 0x0D) {
      stack[n++] = uint64_t(int64_t(b.fixed<int32_t>()));
    } else if (op == 0x0E || op == 0x0F) {
      stack[n++] = b.fixed<uint64_t>();
    } else if (op == 0x10) {
      stack[n++] = b.uleb();
    } else if (op == 0x11) {
      stack[n++] = uint64_t(b.sleb());
    } else if (op == 0x12) {
      if (n < 1) return false;
      stack[n] = stack[n - 1], n++;
    } else if (op == 0x23) {
      if (n < 1) return false;
      stack[n - 1] += b.uleb();
    } else {
      // Binary operations.
      if (n < 2) return false;
      const uint64_t r = stack[--n];
      // The result overwrites the lower operand in place, so 10 with 3 above it leaves 7 after
      // 0x1C.
      uint64_t& l = stack[n - 1];
      switch (op) {
        case 0x1A:
          l &= r;
          break;
        case 0x1C:
          l -= r;
          break;
        case 0x1E:
          l *= r;
          break;
        case 0x21:
          l |= r;
          break;
        case 0x22:
          l += r;
          break;
        case 0x24:
          // C++ leaves a shift by 64 or more undefined, so such counts give 0 here.
          l = r < 64 ? l << r : 0;
          break;
        case 0x25:
          l = r < 64 ? l >> r : 0;
          break;
        case 0x27:
          l ^= r;
          break;
        case 0x29:
          l = l == r;
          break;
        case 0x2A:
          // The ordering comparisons are signed and leave 1 or 0.
          l = int64_t(l) >= int64_t(r);
          break;
        case 0x2B:
          l = int64_t(l) > int64_t(r);
          break;
        case 0x2C:
          l = int64_t(l) <= int64_t(r);
          break;
        case 0x2D:
          l = int64_t(l) < int64_t(r);
          break;
        case 0x2E:
          l = l != r;
          break;
        default:
          return false;
      }
    }
  }
  if (!b.ok || n < 1) return false;
  *out = stack[n - 1];
  return true;
}

// What the functions sharing this entry have in common. The two factors keep the instructions'
// operands small: with data_align -8, a stored offset of 2 means -16.
struct UnwindCie {
  const uint8_t* instructions = nullptr;
  const uint8_t* end = nullptr;
  uint64_t code_align = 1;
  int64_t data_align = -8;
  uint8_t fde_encoding = 0;
  bool augmented = false;
  bool signal_frame = false;
};

bool unwind_parse_cie(const uint8_t* at, UnwindCie* cie) {
  // A provisional end, wide enough for either form of the length (4 or 4 + 8 bytes); the real one
  // is set once the length is known.
  UnwindBytes b{at, at + 16};
  uint64_t length = b.fixed<uint32_t>();
  if (length == 0xFFFFFFFF) length = b.fixed<uint64_t>();
  b.end = b.at + length;
  if (!b.ok || b.fixed<uint32_t>() != 0) return false;  // not a CIE
  const uint8_t version = b.u8();
  const char* augmentation = reinterpret_cast<const char*>(b.at);
  const size_t augmentation_length = strnlen(augmentation, size_t(b.end - b.at));
  b.at += augmentation_length + 1;
  cie->code_align = b.uleb();
  cie->data_align = b.sleb();
  // The return address column, a single byte in version 1 and variable in length later. It is read
  // only to get past it, as the walk takes column 16.
  if (version == 1)
    b.u8();
  else
    b.uleb();
  if (augmentation[0] == 'z') {
    cie->augmented = true;
    const uint64_t data_length = b.uleb();
    // The 'z' length gives the end of the augmentation data, so the instructions are found even
    // after letters not understood here.
    const uint8_t* after = b.at + data_length;
    for (size_t i = 1; i < augmentation_length && b.ok; i++) {
      switch (augmentation[i]) {
        case 'L':
          b.u8();
          break;
        case 'R':
          cie->fde_encoding = b.u8();
          break;
        case 'S':
          cie->signal_frame = true;
          break;
        case 'P':
          // The personality routine is not used, but its pointer must be stepped over for a later
          // letter such as 'R' to read its own byte.
          b.pointer(b.u8());
          break;
        default:
          break;
      }
    }
    b.at = after;
  } else if (augmentation[0] != 0) {
    // Without the 'z' length there is no telling where the instructions begin.
    return false;
  }
  cie->instructions = b.at;
  cie->end = b.end;
  return b.ok && b.at <= b.end;
}

// Runs call-frame instructions up to the row for `pc`; `initial` is the
// CIE's row, which DW_CFA_restore goes back to.
bool unwind_run(const uint8_t* at, const uint8_t* end, const UnwindCie& cie, uintptr_t location,
                uintptr_t pc, const UnwindRow* initial, UnwindRow* row) {
  // Fixed storage in place of a heap stack; a ninth nested remember ends the walk.
  UnwindRow remembered[8];
  int depth = 0;
  UnwindBytes b{at, end};
  auto rule = [&](uint64_t reg) -> UnwindRule* {
    // Registers past 16, such as the vector ones, are not tracked. Their instructions still have
    // their operands read, to stay in step with the stream.
    return reg < UNWIND_REGS ? &row->regs[reg] : nullptr;
  };
  auto set = [&](uint64_t reg, UnwindRule::Kind kind, int64_t value) {
    if (UnwindRule* r = rule(reg)) *r = {kind, value, nullptr, 0};
  };
  while (b.ok && b.at < b.end) {
    const uint8_t op = b.u8();
    // The top two bits pick one of three compact instructions and the low six carry the operand.
    // 0x86 0x02 with data_align -8 says register 6 is saved at CFA - 16.
    const uint8_t low = op & 0x3F;
    uintptr_t advance = 0;
    switch (op >> 6) {
      case 1:
        advance = low;
        break;
      case 2:
        set(low, UnwindRule::AT_CFA, int64_t(b.uleb()) * cie.data_align);
        continue;
      case 3:
        // initial is null while the CIE's own instructions run, so a restore there does nothing.
        if (initial && low < UNWIND_REGS) row->regs[low] = initial->regs[low];
        continue;
      default:
        break;
    }
    if (op >> 6 == 0) {
      switch (op) {
        case 0x00:
          continue;
        case 0x01:
          location = b.pointer(cie.fde_encoding);
          break;
        case 0x02:
          advance = b.u8();
          break;
        case 0x03:
          advance = b.fixed<uint16_t>();
          break;
        case 0x04:
          advance = b.fixed<uint32_t>();
          break;
        case 0x05: {
          const uint64_t reg = b.uleb();
          set(reg, UnwindRule::AT_CFA, int64_t(b.uleb()) * cie.data_align);
          continue;
        }
        case 0x06: {
          const uint64_t reg = b.uleb();
          if (initial && reg < UNWIND_REGS) row->regs[reg] = initial->regs[reg];
          continue;
        }
        case 0x07:
          set(b.uleb(), UnwindRule::UNDEFINED, 0);
          continue;
        case 0x08:
          set(b.uleb(), UnwindRule::SAME, 0);
          continue;
        case 0x09: {
          const uint64_t reg = b.uleb();
          set(reg, UnwindRule::REGISTER, int64_t(b.uleb()));
          continue;
        }
        case 0x0A:
          if (depth == 8) return false;
          remembered[depth++] = *row;
          continue;
        case 0x0B:
          // The CFA's rule comes back too, as the compilers expect.
          if (depth == 0) return false;
          *row = remembered[--depth];
          continue;
        case 0x0C:
          row->cfa_by_expression = false;
          row->cfa_reg = b.uleb();
          row->cfa_offset = int64_t(b.uleb());
          continue;
        case 0x0D:
          // Changes the register alone and keeps the offset, as when a prologue moves the frame
          // from rsp to rbp.
          row->cfa_reg = b.uleb();
          continue;
        case 0x0E:
          row->cfa_offset = int64_t(b.uleb());
          continue;
        case 0x0F:
          row->cfa_by_expression = true;
          row->cfa_length = b.uleb();
          row->cfa_expression = b.at;
          // The expression is left unevaluated, since it needs a frame's registers; unwind_step
          // runs it.
          b.at += row->cfa_length;
          continue;
        case 0x10:
        case 0x16: {
          const uint64_t reg = b.uleb();
          const uint64_t length = b.uleb();
          if (UnwindRule* r = rule(reg))
            *r = {op == 0x10 ? UnwindRule::AT_EXPRESSION : UnwindRule::EXPRESSION, 0, b.at,
                  size_t(length)};
          b.at += length;
          continue;
        }
        case 0x11: {
          const uint64_t reg = b.uleb();
          set(reg, UnwindRule::AT_CFA, b.sleb() * cie.data_align);
          continue;
        }
        case 0x12:
          row->cfa_by_expression = false;
          row->cfa_reg = b.uleb();
          row->cfa_offset = b.sleb() * cie.data_align;
          continue;
        case 0x13:
          row->cfa_offset = b.sleb() * cie.data_align;
          continue;
        case 0x14: {
          const uint64_t reg = b.uleb();
          set(reg, UnwindRule::CFA_PLUS, int64_t(b.uleb()) * cie.data_align);
          continue;
        }
        case 0x15: {
          const uint64_t reg = b.uleb();
          set(reg, UnwindRule::CFA_PLUS, b.sleb() * cie.data_align);
          continue;
        }
        case 0x2E:
          // The operand has no bearing on the walk but must be consumed, or it would be taken for
          // the next instruction.
          b.uleb();
          continue;  // GNU_args_size
        case 0x2F: {
          // unused
          const uint64_t reg = b.uleb();
          set(reg, UnwindRule::AT_CFA, -int64_t(b.uleb()) * cie.data_align);
          continue;
        }
        default:
          // An unknown instruction has operands of unknown length, so the rest cannot be decoded.
          return false;
      }
    }
    // Only instructions that move the location get here; the others have continued. From 0x1000
    // with advances of 1 and 4 and code_align 1, pc 0x1003 passes 0x1001, takes the rules after
    // it, and stops at 0x1005 before the next row's rules apply.
    if (op != 0x01) location += advance * cie.code_align;
    if (location > pc) return true;
  }
  // Running out of instructions is normal: the last row holds to the end of the function.
  return b.ok;
}

// The row for `pc` in its module's tables; false where none covers it.
bool unwind_row_for(uintptr_t pc, UnwindRow* row, bool* signal_frame) {
  UnwindModule m;
  if (!unwind_module_of(pc, &m) || !m.eh_frame_hdr) return false;
  const uint8_t* hdr = m.eh_frame_hdr;
  UnwindBytes b{hdr, hdr + 4096};
  if (b.u8() != 1) return false;
  const uint8_t frame_enc = b.u8(), count_enc = b.u8(), table_enc = b.u8();
  // The address of .eh_frame is decoded only to reach the count behind it.
  b.pointer(frame_enc, uintptr_t(hdr));
  const uint64_t count = b.pointer(count_enc, uintptr_t(hdr));
  // The table sorted by start, each entry two 4-byte offsets from the header.
  if (!b.ok || table_enc != 0x3B || count == 0) return false;
  const uint8_t* table = b.at;
  // With k 0 this is the function's start, with k 1 the address of its FDE. The offsets are
  // signed, as either may lie below the header.
  auto entry = [&](uint64_t i, int k) {
    int32_t v;
    memcpy(&v, table + i * 8 + uint64_t(k) * 4, 4);
    return uintptr_t(hdr) + uintptr_t(int64_t(v));
  };
  uint64_t lo = 0, hi = count;
  // Keeps entry(lo) <= pc, except that lo may still be 0 untested, hence the check after the loop.
  // For starts 0x10, 0x20, 0x30 and pc 0x25, mid 1 raises lo to 1, mid 2 lowers hi to 2, and entry
  // 1 is chosen.
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (entry(mid, 0) <= pc)
      lo = mid;
    else
      hi = mid;
  }
  if (entry(lo, 0) > pc) return false;
  const uint8_t* fde = reinterpret_cast<const uint8_t*>(entry(lo, 1));
  UnwindBytes f{fde, fde + 16};
  uint64_t length = f.fixed<uint32_t>();
  if (length == 0xFFFFFFFF) length = f.fixed<uint64_t>();
  f.end = f.at + length;
  const uint8_t* cie_field = f.at;
  const uint32_t cie_offset = f.fixed<uint32_t>();
  UnwindCie cie;
  // The offset counts backwards from its own field, not from the start of the FDE.
  if (!f.ok || cie_offset == 0 || !unwind_parse_cie(cie_field - cie_offset, &cie)) return false;
  const uintptr_t start = f.pointer(cie.fde_encoding);
  // A length, not an address: only the size bits of the encoding apply, so no base is added.
  const uintptr_t range = f.pointer(cie.fde_encoding & 0x0F);
  // The search finds the nearest start below pc, which may belong to a function that ended before
  // it; a pc in such a gap has no row.
  if (!f.ok || pc < start || pc >= start + range) return false;
  // Skips the function's own augmentation data, which the walk does not need.
  if (cie.augmented) f.at += f.uleb();
  *row = UnwindRow{};
  // UINTPTR_MAX as pc lets no location stop the run, so all the shared instructions take effect
  // before the row is kept as initial.
  if (!unwind_run(cie.instructions, cie.end, cie, start, UINTPTR_MAX, nullptr, row)) return false;
  const UnwindRow initial = *row;
  if (!unwind_run(f.at, f.end, cie, start, pc, &initial, row)) return false;
  *signal_frame = cie.signal_frame;
  return true;
}

// One frame outward; false at the stack's end or where the tables give out.
bool unwind_step(UnwindFrame* frame, bool* exact) {
  // A call may be the last instruction of its function, with the return address already in the
  // next one. One byte less falls inside the call and finds the right row.
  const uintptr_t pc = frame->regs[UNWIND_RA] - (*exact ? 0 : 1);
  UnwindRow row;
  // Code below a signal frame was interrupted, not calling, so its pc must be used as it is. The
  // flag goes out through exact for the next step.
  bool signal_frame = false;
  if (!unwind_row_for(pc, &row, &signal_frame)) return false;
  uint64_t cfa = 0;
  if (row.cfa_by_expression) {
    if (!unwind_evaluate(row.cfa_expression, row.cfa_length, *frame, false, 0, &cfa)) return false;
  } else {
    if (row.cfa_reg >= UNWIND_REGS || !frame->known[row.cfa_reg]) return false;
    cfa = frame->regs[row.cfa_reg] + uint64_t(row.cfa_offset);
  }
  // Rules read from frame and write to next, so no rule sees a register already replaced, and SAME
  // needs no work.
  UnwindFrame next = *frame;
  for (int r = 0; r < UNWIND_REGS; r++) {
    const UnwindRule& rule = row.regs[r];
    uint64_t v = 0;
    switch (rule.kind) {
      case UnwindRule::SAME:
        continue;
      case UnwindRule::UNDEFINED:
        next.known[r] = false;
        continue;
      case UnwindRule::AT_CFA:
        next.known[r] = unwind_read_stack(cfa + uint64_t(rule.value), &v);
        break;
      case UnwindRule::CFA_PLUS:
        v = cfa + uint64_t(rule.value);
        break;
      case UnwindRule::REGISTER:
        if (rule.value < 0 || rule.value >= UNWIND_REGS) return false;
        next.known[r] = frame->known[rule.value];
        v = frame->regs[rule.value];
        break;
      case UnwindRule::AT_EXPRESSION:
        // The expression gives the address where the register was saved; the second read fetches
        // it.
        next.known[r] = unwind_evaluate(rule.expression, rule.length, *frame, true, cfa, &v) &&
                        unwind_read_stack(v, &v);
        break;
      case UnwindRule::EXPRESSION:
        next.known[r] = unwind_evaluate(rule.expression, rule.length, *frame, true, cfa, &v);
        break;
    }
    next.regs[r] = v;
  }
  // The CFA is by definition the caller's rsp, so it replaces whatever the loop left there.
  next.regs[UNWIND_RSP] = cfa;
  next.known[UNWIND_RSP] = true;
  // An unknown or zero return address marks the outermost frame.
  if (!next.known[UNWIND_RA] || next.regs[UNWIND_RA] == 0) return false;
  // The stack grows down: a caller's frame lies above. A signal frame holds
  // a whole context and may lead anywhere.
  if (!signal_frame && cfa <= frame->regs[UNWIND_RSP]) return false;
  *frame = next;
  *exact = signal_frame;
  return true;
}

}  // namespace

// Entry 0 is the interrupted pc; the rest lie inside the calls that led there, so they can be
// named directly. The result is the count written, 0 for no context or no room. A pc in no module,
// as after a jump through a null pointer, yields just that entry.
int unwind_from_context(const void* context, uintptr_t* addresses, int max) {
  if (!context || max <= 0) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
  UnwindFrame frame;
  for (int r = 0; r < UNWIND_REGS; r++) {
    frame.regs[r] = uint64_t(uc->uc_mcontext.gregs[UNWIND_GREGS[r]]);
    frame.known[r] = true;
  }
  int n = 0;
  addresses[n++] = uintptr_t(frame.regs[UNWIND_RA]);
  // The interrupted pc is exact; a return address lies past its call.
  bool exact = true;
  while (n < max && unwind_step(&frame, &exact))
    addresses[n++] = uintptr_t(frame.regs[UNWIND_RA]) - (exact ? 0 : 1);
  return n;
}

// False only when no loaded module holds the address. Otherwise the file is set, and symbol stays
// null if no dynamic symbol fits. The names returned are not copies.
bool unwind_describe(uintptr_t address, UnwindPlace* out) {
  UnwindModule m;
  if (!unwind_module_of(address, &m)) return false;
  out->file = m.name && m.name[0] ? m.name : g_unwind_program;
  out->file_start = m.start;
  out->symbol = nullptr;
  out->symbol_address = 0;
  if (!m.dynamic) return true;
  // The loader moves most modules' table addresses by their base; the
  // kernel's vDSO it leaves as written.
  auto at = [&](ElfW(Addr) a) { return a < m.base ? a + m.base : a; };
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  const uint32_t *hash = nullptr, *gnu_hash = nullptr;
  for (const ElfW(Dyn)* d = m.dynamic; d->d_tag != DT_NULL; d++) {
    if (d->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr));
    if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(at(d->d_un.d_ptr));
    if (d->d_tag == DT_HASH) hash = reinterpret_cast<const uint32_t*>(at(d->d_un.d_ptr));
    if (d->d_tag == DT_GNU_HASH) gnu_hash = reinterpret_cast<const uint32_t*>(at(d->d_un.d_ptr));
  }
  if (!symbols || !strings) return true;
  // How many symbols: the hash table's chain, or past the GNU hash's last chain.
  uint32_t count = 0;
  if (hash) {
    // The second word is the chain length, which equals the number of symbols.
    count = hash[1];
  } else if (gnu_hash) {
    const uint32_t buckets = gnu_hash[0], first = gnu_hash[1], bloom = gnu_hash[2];
    // Four header words come first, then the bloom filter, whose entries are address-sized and so
    // take two 32-bit words each.
    const uint32_t* bucket = gnu_hash + 4 + bloom * (sizeof(ElfW(Addr)) / 4);
    const uint32_t* chain = bucket + buckets;
    uint32_t last = 0;
    for (uint32_t i = 0; i < buckets; i++)
      if (bucket[i] > last) last = bucket[i];
    // Buckets hold the first symbol of each chain, and a set low bit ends a chain. With first 5
    // and highest bucket 9, a set bit in chain[5] but not chain[4] moves last to 10, a count of
    // 11.
    if (last >= first) {
      while (!(chain[last - first] & 1)) last++;
      count = last + 1;
    } else {
      count = first;
    }
  }
  uintptr_t best = 0;
  for (uint32_t i = 0; i < count; i++) {
    const ElfW(Sym)& s = symbols[i];
    // Imports have no address here, and a thread-local symbol's value is an offset into its
    // thread's block.
    if (s.st_shndx == SHN_UNDEF || s.st_value == 0 || ELF64_ST_TYPE(s.st_info) == STT_TLS) continue;
    const uintptr_t start = m.base + s.st_value;
    if (start > address || start < best) continue;
    // Of the symbols at or below the address the highest start wins, provided its size reaches the
    // address: one at 0x100 of size 0x40 does not cover 0x150. A size of 0 gives no end to test
    // and is accepted.
    if (s.st_size != 0 && address >= start + s.st_size) continue;
    best = start;
    out->symbol = strings + s.st_name;
    out->symbol_address = start;
  }
  return true;
}

// Has to run before a crash for the executable to be named. readlink adds no terminator, so a byte
// is held back for it; on failure the name is left empty.
void unwind_prepare() {
  const ssize_t n = readlink("/proc/self/exe", g_unwind_program, sizeof g_unwind_program - 1);
  g_unwind_program[n > 0 ? n : 0] = 0;
}
