// A character-cell screen driven by the text and escape sequences the program writes: the
// emulated console tracks its cursor with it, and tests read the cells back as rows of text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kd::emulated {

class VtScreen {
  public:
    VtScreen(int width, int height);

    // Interprets UTF-8 text with escape sequences; a sequence or character may span calls.
    void write(std::string_view bytes);
    // A new window size: the cells keep their place, the cursor is clamped and the scrolling
    // region covers the whole screen again.
    void resize(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    // 0-based cursor position.
    int cursor_row() const { return row_; }
    int cursor_column() const { return column_; }
    bool cursor_visible() const { return cursor_visible_; }
    // 0-based rows of the scrolling region, inclusive.
    int region_top() const { return region_top_; }
    int region_bottom() const { return region_bottom_; }

    // One row (0-based) as UTF-8, every cell included (blank cells are spaces).
    std::string row_text(int row) const;

  private:
    enum class State { Ground, Escape, EscapeIntermediate, Csi, Osc, OscEscape };

    void byte(unsigned char b);
    void control(unsigned char b);
    void escape(unsigned char b);
    void csi(char final);
    void print(char32_t c);
    void line_feed();
    void reverse_index();
    void carriage_return();
    void move_to(int row, int column);
    void scroll_up(int top, int bottom, int count);
    void scroll_down(int top, int bottom, int count);
    void erase(int row, int from_column, int to_column);  // inclusive
    void erase_rows(int from_row, int to_row);            // inclusive
    void reset();
    int parameter(std::size_t index, int fallback) const;

    int width_;
    int height_;
    std::vector<char32_t> cells_;
    int row_ = 0;
    int column_ = 0;
    bool wrap_pending_ = false;
    bool cursor_visible_ = true;
    int region_top_ = 0;
    int region_bottom_ = 0;
    int saved_row_ = 0;
    int saved_column_ = 0;

    State state_ = State::Ground;
    std::string sequence_;  // parameter and intermediate bytes of the sequence being read
    std::vector<int> parameters_;
    char32_t code_point_ = 0;
    int continuation_bytes_ = 0;
};

}  // namespace kd::emulated
