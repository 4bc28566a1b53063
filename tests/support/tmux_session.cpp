/*
 * Runs a program in a detached tmux session and drives it through tmux commands, each a separate
 * shell process. The constructor wraps the program in a shell that writes its exit status to a
 * file; wait_exit polls that file, while wait_for polls captures of the screen. The session name,
 * made from the process id and a counter, ties the commands to one session and also names the
 * status file. All sessions share the tmux server socket kd-tests, apart from the user's own.
 */
#include "tests/support/tmux_session.h"

#include <sstream>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "tests/support/temp_folder.h"

namespace kd::test {
namespace {

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Returns what the command printed. The exit status is dropped, so a command that fails without
// output looks the same as one with nothing to say.
std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

TmuxSession::TmuxSession(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, int width, int height) {
    static std::atomic<int> counter{0};
    name_ = "kd-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    status_file_ = (std::filesystem::temp_directory_path() / (name_ + ".status")).string();
    // A file left under the same name by an earlier process with this id would otherwise be taken
    // by wait_exit for this program's status.
    std::filesystem::remove(status_file_);
    // The two variables are dropped from the inherited environment first; the assignments that
    // follow can still set them for a particular test.
    std::string cmd = "env -u KORVADISK_HOST -u DEBUG_LOG";
    for (const auto& [k, v] : env)
        cmd += " " + quote(k + "=" + v);
    for (const auto& a : args)
        cmd += " " + quote(a);
    // The session stays open after the program ends so its last screen can still be read. The
    // shell traps Ctrl+C so that it outlives the program and records its status; the program
    // itself gets the default action back.
    const std::string shell =
        "trap : INT; " + cmd + "; echo $? > " + quote(status_file_) + "; sleep 30";
    // The script is quoted twice because two shells read it: the one started by system() strips
    // the outer layer, and the one tmux starts for its command strips the inner.
    const std::string start = "tmux -L kd-tests new-session -d -s " + name_ + " -x " +
                              std::to_string(width) + " -y " + std::to_string(height) + " " +
                              quote("sh -c " + quote(shell));
    (void)std::system(start.c_str());
}

TmuxSession::~TmuxSession() {
    (void)std::system(("tmux -L kd-tests kill-session -t " + name_ + " 2>/dev/null").c_str());
    std::error_code ec;
    std::filesystem::remove(status_file_, ec);
}

std::string TmuxSession::screen() const {
    return capture("tmux -L kd-tests capture-pane -p -t " + name_);
}

std::string TmuxSession::transcript() const {
    return capture("tmux -L kd-tests capture-pane -p -S - -t " + name_);
}

std::string TmuxSession::pane_format(const std::string& format) const {
    std::string out =
        capture("tmux -L kd-tests display-message -p -t " + name_ + " " + quote(format));
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The timeout covers only the wait for the text. Settling then adds up to 25 pauses of 40 ms,
// about a second, plus the time of the captures.
bool TmuxSession::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::string seen = screen();
        if (seen.find(text) == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The text can show while the rest of a repaint is still on its way: settle until two
        // captures agree, so that what the caller reads next is a whole screen.
        for (int i = 0; i < 25; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            std::string again = screen();
            if (again == seen) break;
            seen = std::move(again);
        }
        return true;
    }
    return false;
}

void TmuxSession::send_keys(const std::vector<std::string>& keys) const {
    std::string cmd = "tmux -L kd-tests send-keys -t " + name_;
    for (const auto& k : keys)
        cmd += " " + quote(k);
    (void)std::system(cmd.c_str());
}

void TmuxSession::resize(int width, int height) const {
    (void)std::system(("tmux -L kd-tests resize-window -t " + name_ + " -x " +
                       std::to_string(width) + " -y " + std::to_string(height))
                          .c_str());
}

int TmuxSession::wait_exit(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(status_file_)) {
            const std::string s = read_file_text(status_file_);
            // The shell creates the file before echo fills it, so an empty file means the status
            // is still on its way and the loop polls again. stoi stops at the trailing newline:
            // "3\n" gives 3.
            if (!s.empty()) return std::stoi(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

std::vector<std::string> rows_of(const TmuxSession& s) {
    // The empty first entry shifts the captured lines so that index 1 is the top row.
    std::vector<std::string> rows{""};
    std::istringstream in(s.screen());
    for (std::string line; std::getline(in, line);)
        rows.push_back(line);
    return rows;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

}  // namespace kd::test
