// A program running in a real terminal (a detached tmux session), for tests that type keys and
// read the screen as an operator would.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kd::test {

class TmuxSession {
  public:
    // Starts `args` (the program first) in a terminal of the given size; the exit status is
    // recorded when the program ends. Ctrl+C typed into the terminal reaches the program.
    TmuxSession(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                int width = 100, int height = 30);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // The visible screen, one line per row, trailing spaces removed.
    std::string screen() const;
    // Every line the terminal holds: the scrolled-off history, then the visible screen.
    std::string transcript() const;
    // A tmux format expanded for the pane, for example "#{cursor_flag}" (is the cursor shown).
    std::string pane_format(const std::string& format) const;
    // Waits until the screen contains the text and has settled (no repaint under way); false
    // after the timeout.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void send_keys(const std::vector<std::string>& keys) const;
    // Resizes the terminal's window, as an operator dragging its edge.
    void resize(int width, int height) const;
    // Waits for the program to end and returns its exit status (-1 after the timeout).
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    std::string name_;
    std::string status_file_;
};

// The visible rows, 1-based (rows()[0] is unused), each as the terminal shows it.
std::vector<std::string> rows_of(const TmuxSession& s);
// `s` written `n` times, as frame rows repeat a line-drawing character.
std::string repeat(std::string_view s, int n);

}  // namespace kd::test
