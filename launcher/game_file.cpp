// The game file: its path in user/qm/game-path.txt and the check that says
// in one sentence what is wrong with a chosen file.
#include <cstring>
#include <system_error>

#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

constexpr uint64_t kSmallestGame = 16u << 20;

}  // namespace

fs::path GamePathFile() { return UserFolder() / "qm" / "game-path.txt"; }

std::string CheckGameFile(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "There is no file there.";
  uint64_t size = fs::file_size(path, ec);
  if (ec || size < kSmallestGame) return "This file is too small to be the game.";
  GameDump* dump = dump_open(path.c_str());
  if (!dump) {
    return "This file cannot be read (a compressed game file that is damaged or incomplete?).";
  }
  uint8_t header[512];
  uint64_t ncch_offset = 0;
  int decrypted = 0;
  int found = dump_find_ncch(dump, header, &ncch_offset, &decrypted);
  dump_close(dump);
  if (found != 0) return "This is not a 3DS game file.";
  int region = dump_region_of_program(dump_get_u64(header + 0x118));
  if (region < 0) {
    return "This is another 3DS game, or another release of it: Quillmere takes Brambleton (USA, "
           "revision 1).";
  }
  if (!decrypted) return "This game file is encrypted: decrypt it first (the readme says how).";
  native_game_region.store(region);
  return "";
}

void SetGameFile(const std::string& text) {
  std::string path = TrimSpace(text);
  // The game child reads the file itself: when it cannot be written, the
  // game would start the old file while the launcher checked the new one.
  bool saved = WriteTextFile(GamePathFile(), path + "\n");
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.game_path = path;
    launcher_state.game_message =
        saved ? CheckGameFile(path)
              : "The game file's path could not be saved in " + GamePathFile().string() + ".";
    launcher_state.view_dirty = true;
  }
  LoadModuleInfo();
}

void LoadGameFile() {
  std::string path = TrimSpace(ReadWholeFile(GamePathFile()));
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.game_path = path;
  launcher_state.game_message = CheckGameFile(path);
}

}  // namespace QM
