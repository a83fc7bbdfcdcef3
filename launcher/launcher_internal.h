// Launcher: declarations shared by the files of this folder only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/launcher.h"
#include "runtime/runtime.h"

class IniDocument;

namespace QM {

// ---------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------
// A started child: its pid and the read end of its output pipe, -1 when absent.
struct ChildProcess {
  int32_t pid = -1;
  int32_t fd = -1;
};

// Starts args[0] (looked up on PATH when it holds no '/') with the rest as its
// arguments, as the leader of a process group of its own. Standard input is
// /dev/null; with capture, standard output and error go to a pipe whose read
// end lands in child.fd; without, to log_file (appended) or /dev/null. An
// empty workdir keeps ours. Returns true when the child was forked (child
// filled in); a child that cannot change into workdir or run its program
// exits with 127. child is left unchanged on false.
bool SpawnProcess(const std::vector<std::string>& args, const std::string& workdir, bool capture,
                  const std::string& log_file, bool drop_ld_library_path, ChildProcess& child);
// Whether a child leads a process group of its own (every tool, so that it
// can be ended with all it started) or stays in ours (the game, which a
// terminal's Ctrl+C ends together with the launcher).
enum class ChildGroup { Own, Ours };
// The same, with variables added to (or replacing those of) the child's
// environment; ours is never changed.
bool SpawnProcessWithEnv(const std::vector<std::string>& args, const std::string& workdir,
                         bool capture, const std::string& log_file, bool drop_ld_library_path,
                         const std::vector<std::pair<std::string, std::string>>& extra_env,
                         ChildGroup group, ChildProcess& child);
// Sends SIGTERM to a started tool's whole process group (when its pid is
// above 0): processes it started hold its output pipe and would outlive it.
void TerminateChild(const ChildProcess& child);
// Neither wait reaps. -2: pid below 0 or the wait failed; -1: still running
// (PollChild only); else the exit code, or 128 + the signal that ended it.
int PollChild(int pid);
int PeekChildExit(int pid);
// Reaps the pid (when above 0), closes the descriptor, sets both to -1.
void ReapChild(ChildProcess& child);
// The exit status of a shell command run without LD_LIBRARY_PATH (as
// PeekChildExit gives it; -2 when it could not start).
int ShellStatus(const std::string& command);

// Starts the game child from settings.ini [native]; true when it started.
bool StartGame();
// The game child's command line for the program file exe, from the settings.
std::vector<std::string> GameArguments(const std::string& exe, const IniDocument& ini);

// Opens an https:// page, or a folder (created first), with xdg-open.
void OpenPage(const std::string& address);
void OpenFolder(const std::filesystem::path& folder);

// "launcher", "skip" or "direct": passed to the game child as QM_STARTED_BY.
// Main thread only.
extern std::string started_by;

// ---------------------------------------------------------------------------
// The launcher's state
// ---------------------------------------------------------------------------
struct LauncherState {
  std::filesystem::path base_folder;
  std::filesystem::path user_folder_path;
  std::filesystem::path settings_path;
  std::string game_path;
  std::string game_message;
  int32_t native_state = kNativeNotBuilt;
  std::string build_status;
  float build_progress = -1.0f;
  bool build_running = false;
  bool build_cancel = false;
  std::thread build_thread;
  ChildProcess build_child;
  bool game_running = false;
  ChildProcess game_child;
  bool quit = false;
  bool view_dirty = true;
  int32_t update_state = kUpdateNone;
  std::string update_version;
  std::string update_status;
  std::string update_page;
  std::string update_asset;
  std::string update_digest;
  uint64_t update_size = 0;
  float update_progress = -1.0f;
  bool update_installable = false;
  std::thread update_check_thread;
  std::thread update_thread;
  ChildProcess download_child;
  std::filesystem::path installed_update;
  std::string direct_script;
  bool build_android = false;
  int32_t state_before_build = kNativeNotBuilt;
  std::string android_status;
  int32_t saves_state = kSavesIdle;
  std::filesystem::path saves_source;
  std::string saves_found;
  std::string saves_status;
  std::thread saves_thread;
  std::vector<SessionLogEntry> logs;
  int32_t report_state = kReportIdle;
  std::string report_code;
  std::string report_link;
  std::string report_message;
  std::string report_issue;
  std::string report_token;
  std::map<std::string, std::string> uploaded_logs;  // log file name -> its address
  bool report_cancel = false;
  std::thread report_thread;
  ChildProcess report_child;
  bool game_side = false;
};

// The one record of the process and the launcher mutex that guards it. The
// mutex is held only to copy values in or out.
extern LauncherState& launcher_state;
extern std::mutex launcher_mutex;

// Set only by InitLauncherSupport.
bool QuitToLauncher();
bool CanSendReport();
// A usable game file and native code built for this runtime: what any start
// of the game needs (call under the launcher mutex).
bool GameReady(const LauncherState& s);

// Publishes the launcher's view when something shown changed.
void DetectTools();
// Game process: publishes the REPORT tab's view when something changed.
void PublishLauncherView();
// zenity or kdialog is there (asked once per process).
bool HasFileDialog();

void SetBuildStatus(const std::string& text, float progress);
void SetReportStatus(int32_t state, const std::string& message);
void SetPackStatus(int32_t state, const std::string& text, float progress);

// "%.1f MB" of bytes / 1048576.
std::string FormatMegabytes(uint64_t bytes);

// The texture-pack download's own record, under its own mutex.
struct PackDownloadState {
  std::mutex mutex;
  std::thread thread;
  ChildProcess child;
  bool cancel = false;
  int32_t state = kJobIdle;
  std::string status;
  float progress = -1.0f;
};
PackDownloadState& PackDownload();
// While the download runs: asks it to stop and ends its curl.
void CancelPackDownload();

// The 60 FPS patch install's own record. Only the process's end cancels it,
// so that a stalled download never holds up a quit.
struct Fps60InstallState {
  std::mutex mutex;
  std::thread thread;
  ChildProcess child;
  bool cancel = false;
  int32_t state = kJobIdle;
  std::string status;
};
Fps60InstallState& Fps60Install();
// While the install runs: asks it to stop and ends its curl.
void CancelFps60Install();

// The two download jobs' shared steps, under the job's own mutex.
// Starts body on the job's thread unless the job runs; prepare sets the
// running state first. The thread of an earlier run is joined outside it.
template <class Job, class Prepare>
bool StartJob(Job& job, Prepare prepare, std::function<void()> body) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    if (job.state == kJobRunning) return false;
    prepare(job);
    finished = std::move(job.thread);
  }
  if (finished.joinable()) finished.join();
  std::thread worker(std::move(body));
  std::lock_guard<std::mutex> lock(job.mutex);
  job.thread = std::move(worker);
  return true;
}
// While the job runs: asks it to stop and ends its curl child.
template <class Job>
void CancelJob(Job& job) {
  std::lock_guard<std::mutex> lock(job.mutex);
  if (job.state != kJobRunning) return;
  job.cancel = true;
  TerminateChild(job.child);
}

// The file in a folder a download job made, holding the address it came from.
inline constexpr const char* kDownloadMarkerName = ".quillmere-download";
bool MarkerPresent(const std::filesystem::path& folder);
// The marker with the address and a line feed; false when it was not written.
bool WriteMarkerFile(const std::filesystem::path& folder, const std::string& address);
// Puts staged in target's place by renames; the earlier target is removed only
// once staged is in. False (target as it was) when a rename fails.
bool SwapInFolder(const std::filesystem::path& staged, const std::filesystem::path& target);

// Where the texture pack comes from: its zip's address and the host named in
// the log. An empty address means this build does not offer the pack.
struct PackSource {
  std::string address;
  std::string host;
};
const PackSource& TexturePackSource();
// Tests: another source (an empty address restores the built-in one).
void SetPackSourceForTests(PackSource source);
std::filesystem::path PackFolder();  // mods/textures/ORVANE 4K
// The job thread's body.
void DownloadTexturePack();
// Unpacks the game's textures from the zip into folder (which gets the
// marker last, holding marker_address). False with the error text; the
// folder may then hold some files and is the caller's to remove. A zip that
// PlanPackZip refuses, given the free space where folder lies, writes nothing.
bool UnpackPackZip(const std::filesystem::path& zip, const std::filesystem::path& folder,
                   const std::string& marker_address, std::string& error);
// One entry of the pack's zip that is to be unpacked.
struct PackZipEntry {
  std::string path;  // below the game's textures folder
  uint32_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  uint64_t data_offset = 0;  // where its compressed bytes begin in the zip
};
// Reads size bytes of the zip at offset; false when they cannot all be read.
using PackZipReader = std::function<bool(uint64_t offset, void* buffer, size_t size)>;
// The entries to unpack from a zip of zip_size bytes, in directory order:
// only the game's textures, each with its local header checked, no two
// naming the same bytes of the zip, and their declared sizes adding up to
// at most free_bytes less the room kept free. False with the error text.
// It reads only the zip's tail, directory and local headers.
bool PlanPackZip(const PackZipReader& read, uint64_t zip_size, uint64_t free_bytes,
                 std::vector<PackZipEntry>& entries, std::string& error);

// The 60 FPS patch: its address, the label of its source in the log, and the
// SHA-256 digests (64 lower-case hex characters) of the game's ExHeader, of
// that ExHeader with the patch's BSS size, and of the patch file.
struct Fps60Source {
  std::string address;
  std::string label;
  std::string exheader_sha256;
  std::string patched_sha256;
  std::string patch_sha256;
};
const Fps60Source& Fps60PatchSource();
// Tests: another source (an empty address restores the built-in one).
void SetFps60SourceForTests(Fps60Source source);
// All of it is there, so the install can succeed.
bool Fps60SourceComplete(const Fps60Source& source);
std::filesystem::path Fps60ModFolder();  // mods/game/60 FPS (Pellowin)
// The job thread's body.
void InstallFps60Patch(const std::string& game_path);

// Moves a job's thread out under its mutex, so that the join runs without it.
template <class Job>
void JoinJob(Job& job) {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    t = std::move(job.thread);
  }
  if (t.joinable()) t.join();
}
// The same for a thread slot of LauncherState, under the launcher mutex.
void JoinSlot(std::thread LauncherState::*slot);

// Tests: where views go instead of the overlay (null restores the overlay).
void SetLauncherViewSinkForTests(std::function<void(const LauncherView&)> sink);

// ---------------------------------------------------------------------------
// User folder and files
// ---------------------------------------------------------------------------
// Chooses the user folder, creates user/qm, makes the base folder the working
// folder, sends stderr to user/launcher.log and prepares the tools' environment.
void SetUpUserFolder();
// A line on the standard error the process started with, which stays the
// terminal after SetUpUserFolder sent stderr to the log.
void TellStartingStderr(const std::string& line);
// The base folder SetUpUserFolder would choose, from the environment.
std::filesystem::path ChooseBaseFolder();
std::filesystem::path ExecutablePath();
bool CheckFolderWritable(const std::filesystem::path& folder);
bool WriteTextFile(const std::filesystem::path& path, const std::string& text);
// qm/download under the mods layer's user folder; not created.
std::filesystem::path DownloadFolder();
// The game's save folder, absolute: $ZUM_SAVE_DIR or user/native-save, then savedata.
std::filesystem::path SavesFolder();
// The user folder's path, read without the mutex: it is set before any thread runs.
std::filesystem::path UserFolder();

// Moving the user folder (base/user and the cache files beside it) to another
// base folder. Each returns "" on success, else the message to show.
// Bytes copied so far and the total, after every block written.
using MoveProgress = std::function<void(uint64_t copied, uint64_t total)>;
// The source is never changed. On success *set_aside (when given) names the
// folder that was at target_base/user before, or is empty.
std::string MoveUserFolder(const std::filesystem::path& source_base,
                           const std::filesystem::path& target_base, const MoveProgress& progress,
                           std::filesystem::path* set_aside = nullptr);
// Removes base/user and the cache files beside it, once a move succeeded.
std::string RemoveOldUserFolder(const std::filesystem::path& base);
// Drops base/user and puts the set-aside folder (when named) back in its place.
void RestoreUserFolder(const std::filesystem::path& base, const std::filesystem::path& set_aside);
// "123 MB" below 1 GiB, leaning up (100 KB shows as 1 MB), else "1.5 GB".
std::string FormatSize(uint64_t bytes);
// What a large write (a moved user folder, an unpacked pack) leaves free on
// its disk, so that the rest of the system goes on working.
inline constexpr uint64_t kRoomToSpare = 67108864;  // 64 MiB

// ---------------------------------------------------------------------------
// Text and folder helpers
// ---------------------------------------------------------------------------
std::filesystem::path KitFolder();     // user/qm/recomp-kit
std::filesystem::path ReportFolder();  // user/qm/report

// The value of "key" in a small JSON text, by plain search (not a parser).
std::string JsonFieldText(const std::string& text, const std::string& key);
std::string HexString(const uint8_t digest[32]);
// Strips a leading v or V from text itself; the dotted numbers that follow.
std::vector<int32_t> ParseVersion(std::string& text);
// The lines of a session log without their "[time +seconds] " stamps.
std::vector<std::string> SplitLogLines(const std::string& text);
// Trailing blanks and line ends, leading blanks, then one pair of enclosing quotes.
std::string TrimSpace(std::string text);

struct SaveFolderInfo {
  std::filesystem::path folder;
  int32_t has_save = 0;
  int64_t newest_write = INT64_MIN;  // file clock ticks
};
SaveFolderInfo ScanSaveFolder(const std::filesystem::path& folder);
// The folder as text that is equal for two spellings of the same folder.
std::string CanonicalFolderText(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// JSON reader (answers of the web services)
// ---------------------------------------------------------------------------
enum JsonType : int32_t {
  JsonNull = 0,
  JsonBool = 1,
  JsonNumber = 2,
  JsonString = 3,
  JsonArray = 4,
  JsonObject = 5,
};

// Every value carries every field; those of other types keep their initial
// state. Duplicate keys are all kept, in text order.
// An object's member, key and value; a pair of an incomplete type is not
// allowed inside the value itself.
struct JsonMember;
struct JsonValue {
  JsonType type = JsonNull;
  bool boolean = false;
  double number = 0.0;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};
struct JsonMember {
  std::string first;
  JsonValue second;
};

// The caller starts with pos 0 and ok true; the reader only ever clears ok.
struct JsonReader {
  const std::string& text;
  size_t pos = 0;
  bool ok = true;
};

// One value from pos (leading white space allowed); text after it is not
// examined. The result is meaningful only while ok stays true.
JsonValue ParseJson(JsonReader& reader);
void JsonSkipSpace(JsonReader& reader);
// pos on the opening quote.
std::string JsonReadString(JsonReader& reader);
// First member with that key: its text / number when of that type, else
// empty / 0. Values that are not objects have no members.
std::string JsonStringMember(const JsonValue& value, const std::string& key);
double JsonNumberMember(const JsonValue& value, const std::string& key);

// ---------------------------------------------------------------------------
// HTTP requests through curl (the bug report's web requests)
// ---------------------------------------------------------------------------
struct HttpAnswer {
  int32_t status = 0;  // of the last response; 0 when there was no answer
  std::string body;
};

// The REST API's address prefix; requests under it ask for its JSON form.
inline constexpr const char* kGitHubApiBase = "https://api.github.com/";

// The text as one JSON string literal with its quotes; bytes that are not
// well-formed UTF-8 become U+FFFD, one per byte.
std::string JsonEscape(const std::string& text);
// The part of a failure sentence that tells what GitHub answered, e.g.
// " (401: Bad credentials)".
std::string GitHubErrorText(const HttpAnswer& answer);
// The status of the last "HTTP/" status line of curl's saved header blocks.
int32_t HttpStatusFromHeaders(const std::string& headers);
// The request's extra header lines; token empty: no Authorization line.
std::string HttpRequestHeaders(const std::string& url, bool has_body, bool form_encoded,
                               const std::string& token);

// One POST through curl, blocking until it ended; report thread only (the
// request files in ReportFolder have fixed names). with_token adds the
// sign-in token when one is held.
HttpAnswer HttpPost(const std::string& url, const std::string& body, bool form_encoded,
                    bool with_token);
// Removes the request files of ReportFolder, which may hold the sign-in's
// secrets: after every POST, and when a report starts (a crash may have
// left some).
void RemoveRequestFiles();
// One line into qm/report.log and on stderr ("report: ").
void AppendReportLog(const std::string& text);
// The user folder joined with relative.
std::filesystem::path UserPath(const std::filesystem::path& relative);

// ---------------------------------------------------------------------------
// Bug report
// ---------------------------------------------------------------------------
// The report thread's body: the six form fields (log file name, title, what
// happened, where, setup, media links) and whether the log is the one this
// process writes. Its outcome is in the report fields of launcher_state.
void ReportThread(std::vector<std::string> fields, bool this_session);
// The sign-in poll's pause and clock; tests put their own in place.
extern void (*report_sleep)(std::chrono::milliseconds pause);
extern std::chrono::steady_clock::time_point (*report_clock)();
// The log as uploaded: whole up to 8 MiB, else a head and a tail around a
// line that says how much was left out.
std::string ReportLogUpload(const std::string& log);
// The issue's text for the fields, the gist's address and the log's lines;
// running: the log is still being written by this process.
std::string ReportIssueBody(const std::vector<std::string>& fields, const std::string& gist,
                            const std::vector<std::string>& lines, bool running, bool game_side);

// ---------------------------------------------------------------------------
// Downloads through curl, the update log and file digests
// ---------------------------------------------------------------------------
std::filesystem::path UpdateFolder();   // qm/update (made by its users)
std::filesystem::path LogsFolder();     // logs, the session logs
std::filesystem::path UpdateLogPath();  // qm/update.log
// One line into update.log (created with its folder) and on stderr.
void AppendUpdateLog(const std::string& text);
// Appends text and a line feed to file (its folder made first; a file that
// cannot be opened loses the line) and writes prefix + text on stderr.
void AppendLogLine(const std::filesystem::path& file, const char* prefix, const std::string& text);
// Polls the child, pausing between polls and calling on_tick (may be empty)
// after each pause, until it ended: its exit code, 128 + the signal that
// ended it, or -2 when it cannot be waited for. It is not reaped.
int WaitForChild(int pid, std::chrono::milliseconds pause, const std::function<void()>& on_tick);

// A web address curl may be given: http(s), no blanks or control bytes (so
// it can never be read as an option).
bool CurlAddressAllowed(const std::string& address);
// The argument vectors of the launcher's downloads; empty when the address
// is not allowed, which the runners refuse.
std::vector<std::string> CurlReleaseListArgs(const std::filesystem::path& releases_json,
                                             const std::string& address);
// The update file, the texture pack and the build's toolchain files.
std::vector<std::string> CurlFileArgs(const std::filesystem::path& target,
                                      const std::string& address);
// Prints the header blocks of the redirect chain; nothing is saved.
std::vector<std::string> CurlPackProbeArgs(const std::string& address);
std::vector<std::string> CurlFps60PatchArgs(const std::filesystem::path& patch,
                                            const std::string& address);

// The update flow's download: output into update.log, the child in
// download_child, progress into the update fields when expected > 0.
// True when curl exited with 0.
bool DownloadWithProgress(const std::vector<std::string>& args,
                          const std::filesystem::path& watched, uint64_t expected);
// The texture pack's curl runs: the child in the pack job's slot (ended at
// once when the job was already cancelled), progress through SetPackStatus
// when expected > 0; with output, curl's trimmed lines are collected there.
bool PackTool(const std::vector<std::string>& args, const std::filesystem::path& watched,
              uint64_t expected, std::string* output = nullptr);
void PackToolCollectLine(std::string& output, const std::string& line);
// Reads the child's pipe to its end, calling on_line with each trimmed line
// (a last line without a line feed too).
void ReadChildLines(const ChildProcess& child,
                    const std::function<void(const std::string&)>& on_line);
// The whole file; empty when it cannot be opened.
std::string ReadWholeFile(const std::filesystem::path& path);
// SHA-256 of the file as 64 lower-case hex characters; empty when it cannot
// be read.
std::string FileSha256Hex(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Session-log list
// ---------------------------------------------------------------------------
// What one session log tells about its session.
struct LogSummary {
  std::string version;     // from the start line
  std::string played;      // the end line's play time, e.g. 1:02:03
  std::string last_scene;  // the last place the game layer could name
  bool closed = false;     // an "exit:" line was written
};
// Over the lines of one log without their stamps, with the game layer's
// names of places; area_name gives a place's name for a scene folder, or null.
LogSummary FindLastScene(const std::vector<std::string>& lines);
LogSummary FindLastScene(const std::vector<std::string>& lines,
                         const char* (*area_name)(const char* folder));
// The file name of this process's session log; empty in the launcher.
std::string CurrentLogName();
// The logs in LogsFolder, newest first, this session's first of all; never
// fails (no folder: no rows).
std::vector<SessionLogEntry> ListSessionLogs();
// The same for a folder, a present time and a running log's name.
std::vector<SessionLogEntry> ListSessionLogs(const std::filesystem::path& folder, time_t now,
                                             const std::string& current_name);

// ---------------------------------------------------------------------------
// Saves import
// ---------------------------------------------------------------------------
// One save folder a search found.
struct SaveCandidate : SaveFolderInfo {
  bool matches_game = false;  // the path names one of the game's releases
  bool in_backups = false;    // a backup this launcher made
};
// Appends info unless it lies in (or is) the excluded folder, given as its
// CanonicalFolderText.
void AddSaveCandidate(std::vector<SaveCandidate>& list, const SaveFolderInfo& info,
                      const std::string& excluded);
// The save folders under root (or, when none, the nearest save folder above
// it), best first; the game's own save area never.
std::vector<SaveCandidate> FindSaveFolders(const std::filesystem::path& root);
// Body of the saves search thread: what it found goes into the saves fields.
void SavesSearchThread(std::string folder);
// backups/<local time>, with "_2", "_3", ... when that is taken.
std::filesystem::path ChooseBackupFolder(const std::filesystem::path& backups, time_t now);
// Main thread: puts saves_source in place of the game's saves, which are
// copied into qm/save-backups first.
void ImportSaves();
// Tests: called before each file copy ("copy") and the two renames
// ("rename-aside", "rename-in"); an error it returns makes that step fail.
void SetSavesFaultForTests(
    std::function<std::error_code(const char* step, const std::filesystem::path& path)> hook);

// ---------------------------------------------------------------------------
// Update check and install
// ---------------------------------------------------------------------------
// Update check thread: fetches the release list and records an offer.
void CheckForUpdate();
// With log: records the newest release with a Linux AppImage as the offer
// (true when it did). Without: true when such an update could be installed
// here; nothing is recorded.
bool ParseReleaseList(const std::string& text, bool log);
// Install thread: downloads, checks and puts the new AppImage in place.
void StartUpdate(const std::string& url, const std::string& digest, uint64_t size);

}  // namespace QM

// ---------------------------------------------------------------------------
// Game file, tool runner and native-code build
// ---------------------------------------------------------------------------
namespace QM {

// Empty when the file is usable (or path is empty), else the sentence to show.
// Sets the game's region when the file passes.
std::string CheckGameFile(const std::string& path);
// Stores and checks a chosen or typed path (main thread).
void SetGameFile(const std::string& text);
// Reads user/qm/game-path.txt into the state, unpublished.
void LoadGameFile();
std::filesystem::path GamePathFile();  // user/qm/game-path.txt

using LineCallback = std::function<void(const std::string&)>;
std::filesystem::path BuildLogPath();  // user/qm/recomp-build.log
void AppendBuildLog(const std::string& text);
// Logs the failure line and gives message back.
std::string LogBuildFailure(const std::string& message);
// Runs one build tool in the kit folder, registered as the build's child.
// Line mode (watched empty): output through a pipe into the log and on_line.
// Download mode: output appended to the log, progress from watched's size.
// True when the tool exited with 0.
bool RunTool(const std::vector<std::string>& args, const LineCallback& on_line,
             const std::filesystem::path& watched, uint64_t expected, const std::string& name);
// One recompiler progress line: status updates, or error_text from "@error ".
void ParseRecompilerLine(std::string& error_text, const std::string& line);
LineCallback BuildLineCallback(std::string& error_text);

struct KitDownload {
  std::string label;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
  std::string file;
};
// The toolchain files of the build kit.
const std::vector<KitDownload>& KitDownloads();
// Tests: another table (empty restores the built-in one).
void SetKitDownloadsForTests(std::vector<KitDownload> rows);
// The recompiler's build_module.py, or empty when no candidate holds it.
std::filesystem::path FindRecompilerScript();
// Empty on success, "Canceled.", or the failure message (also logged).
std::string Build(const std::string& game_path, bool android);

// The digest module.json must name for a module built for this runtime.
extern const char* const kRuntimeDigest;
void StartBuild(bool android);
void BuildThread(std::string game_path, bool android);
void LoadModuleInfo();
// The direct-start script's text for a program file name.
std::string DirectScriptText(const std::string& program_name);
// Where the direct-start script goes: beside the AppImage, else the program.
std::filesystem::path DirectScriptPath();

// ---------------------------------------------------------------------------
// Entry, main loop and actions
// ---------------------------------------------------------------------------
// Starts the game at once and restarts it on request; opens the window when
// the game cannot start, an update waits, or the game ends other than closed.
int PlayWithoutLauncher(const std::string& starter);
// The launcher's window until it closes: 0, or 1 when no window opened.
int Launcher();
// The menu's host records from settings.ini [native], with the launcher's
// defaults for missing keys; its own window starts windowed whatever they say.
void StartLauncherHost(const IniDocument& ini);
void UpdateCheckThread();
// Leftovers of an earlier update: qm/update/unpacked and its .zip files.
void CleanDownloads();

enum class FileDialog { GameFile, SavesFolder };
// zenity, else kdialog; the chosen path, or empty for no choice.
std::string RunFileDialog(FileDialog which);

// While the build runs: asks it to stop and ends its tool.
void CancelBuild();
// Front halves: check and set the state, then start the job's thread.
void StartUpdate();
void ChooseSaves();
// text: the report form's six fields joined by 0x1F.
void SendReport(const char* text);

// Thread bodies and steps of the update, saves and report jobs.
void StartUpdate(const std::string& url, const std::string& digest, uint64_t size);
void CheckForUpdate();
// With log off it changes no state and only tells whether a newer release
// waits to be installed.
bool ParseReleaseList(const std::string& text, bool log);
void SavesSearchThread(std::string folder);
void ImportSaves();
void ReportThread(std::vector<std::string> fields, bool this_session);

}  // namespace QM
