/*
 * Turns a byte stream into a grid of character cells, one byte at a time. A state machine first
 * decides whether a byte belongs to an escape sequence; otherwise it is decoded as UTF-8 and
 * printed, or acted on as a control. Decoder and parser state live in members, so input may be cut
 * anywhere between calls. Cells lie row by row in one vector, at row * width_ + column. Cursor,
 * region and saved position must stay inside the grid, because printing and scrolling index it
 * unchecked.
 */
#include "platform/emulated/vt_screen.h"

#include <algorithm>

#include "platform/utf8.h"

namespace kd::emulated {
namespace {

constexpr char32_t blank = U' ';
constexpr char32_t replacement = 0xFFFD;

}  // namespace

// Sizes below 1 become 1, so there is at least one cell and height_ - 1 is a valid row. The region
// bottom depends on the height and so is set here rather than by its member default.
VtScreen::VtScreen(int width, int height)
    : width_(std::max(1, width)), height_(std::max(1, height)) {
    cells_.assign(static_cast<std::size_t>(width_ * height_), blank);
    region_bottom_ = height_ - 1;
}

void VtScreen::write(std::string_view bytes) {
    for (char c : bytes)
        byte(static_cast<unsigned char>(c));
}

void VtScreen::resize(int width, int height) {
    width = std::max(1, width);
    height = std::max(1, height);
    if (width == width_ && height == height_) return;
    // The row stride changes with the width, so cells are copied one by one into a new grid. The
    // top-left overlap survives, new cells are blank, and rows or columns beyond the new size are
    // lost.
    std::vector<char32_t> cells(static_cast<std::size_t>(width * height), blank);
    for (int r = 0; r < std::min(height, height_); ++r) {
        for (int c = 0; c < std::min(width, width_); ++c) {
            cells[static_cast<std::size_t>(r * width + c)] =
                cells_[static_cast<std::size_t>(r * width_ + c)];
        }
    }
    cells_ = std::move(cells);
    width_ = width;
    height_ = height;
    region_top_ = 0;
    region_bottom_ = height_ - 1;
    row_ = std::min(row_, height_ - 1);
    column_ = std::min(column_, width_ - 1);
    // The saved position is clamped too, because ESC 8 restores it without a check of its own.
    saved_row_ = std::min(saved_row_, height_ - 1);
    saved_column_ = std::min(saved_column_, width_ - 1);
    wrap_pending_ = false;
}

// A row outside the screen gives an empty string; a real row has at least one character.
std::string VtScreen::row_text(int row) const {
    std::string out;
    if (row < 0 || row >= height_) return out;
    for (int c = 0; c < width_; ++c)
        append_utf8(out, cells_[static_cast<std::size_t>(row * width_ + c)]);
    return out;
}

void VtScreen::byte(unsigned char b) {
    switch (state_) {
        case State::Ground:
            break;
        // Bytes of a sequence return from this switch, so they never reach the UTF-8 decoder
        // below.
        case State::Escape:
            escape(b);
            return;
        case State::EscapeIntermediate:
            // Character-set designations and the like: skip to the final byte.
            if (b >= 0x30 && b <= 0x7E) state_ = State::Ground;
            return;
        case State::Csi:
            // A final byte ends the sequence. The state goes back to Ground before csi() runs on
            // the collected bytes.
            if (b >= 0x40 && b <= 0x7E) {
                state_ = State::Ground;
                csi(static_cast<char>(b));
            } else if (b >= 0x20 && b <= 0x3F) {
                sequence_ += static_cast<char>(b);
            } else if (b == 0x1B) {
                // A new escape abandons the unfinished sequence; its collected bytes are cleared
                // once a '[' follows.
                state_ = State::Escape;
            } else if (b < 0x20) {
                control(b);  // controls inside a sequence take effect at once
            } else {
                // DEL or a byte above 0x7F drops the whole sequence, and the byte itself is not
                // printed.
                state_ = State::Ground;
            }
            return;
        case State::Osc:
            // The string's content is discarded. It ends at BEL or at ESC followed by a backslash;
            // ESC with another byte goes back to skipping.
            if (b == 0x07) state_ = State::Ground;
            if (b == 0x1B) state_ = State::OscEscape;
            return;
        case State::OscEscape:
            state_ = b == '\\' ? State::Ground : State::Osc;
            return;
    }

    if (continuation_bytes_ > 0) {
        if ((b & 0xC0) == 0x80) {
            // Each continuation byte adds six bits: 0xC3 0xA9 starts with 0x03, then (0x03 << 6) |
            // 0x29 gives 0xE9, é.
            code_point_ = (code_point_ << 6) | (b & 0x3F);
            if (--continuation_bytes_ == 0) print(code_point_);
            return;
        }
        // The character was cut short. It shows as one replacement character, and the byte that
        // interrupted it is then handled below in its own right.
        continuation_bytes_ = 0;
        print(replacement);
    }
    if (b < 0x20 || b == 0x7F) {
        control(b);
    } else if (b < 0x80) {
        print(b);
    } else if ((b & 0xE0) == 0xC0) {
        code_point_ = b & 0x1F;
        continuation_bytes_ = 1;
    } else if ((b & 0xF0) == 0xE0) {
        code_point_ = b & 0x0F;
        continuation_bytes_ = 2;
    } else if ((b & 0xF8) == 0xF0) {
        code_point_ = b & 0x07;
        continuation_bytes_ = 3;
    } else {
        print(replacement);
    }
}

void VtScreen::control(unsigned char b) {
    switch (b) {
        case '\r':
            carriage_return();
            break;
        case '\n':
        case 0x0B:
        case 0x0C:
            // Output post-processing turns a line feed into a new line, as a Windows console
            // does without DISABLE_NEWLINE_AUTO_RETURN.
            line_feed();
            carriage_return();
            break;
        case 0x08:
            if (column_ > 0) --column_;
            wrap_pending_ = false;
            break;
        case '\t':
            // Moves to the next multiple of 8 without erasing: column 3 goes to 8 and column 8 to
            // 16. On a 20-column screen column 16 stops at 19.
            column_ = std::min(width_ - 1, (column_ / 8 + 1) * 8);
            wrap_pending_ = false;
            break;
        case 0x1B:
            state_ = State::Escape;
            sequence_.clear();
            break;
        default:
            break;  // BEL and the rest change nothing on the screen
    }
}

void VtScreen::escape(unsigned char b) {
    // Ground is the default outcome, so one-byte escapes end here; the cases that open a longer
    // sequence set their state afterwards.
    state_ = State::Ground;
    switch (b) {
        case '[':
            state_ = State::Csi;
            sequence_.clear();
            break;
        case ']':
            state_ = State::Osc;
            break;
        case '7':
            // ESC 7 and CSI s share this one slot, so the later save replaces the earlier.
            saved_row_ = row_;
            saved_column_ = column_;
            break;
        case '8':
            row_ = saved_row_;
            column_ = saved_column_;
            wrap_pending_ = false;
            break;
        case 'D':
            line_feed();
            break;
        case 'E':
            line_feed();
            carriage_return();
            break;
        case 'M':
            reverse_index();
            break;
        case 'c':
            reset();
            break;
        default:
            // An intermediate byte means more follows: in ESC ( B the B must be swallowed, not
            // printed.
            if (b >= 0x20 && b <= 0x2F) state_ = State::EscapeIntermediate;
            break;
    }
}

// A missing, empty (-1) or zero parameter takes the fallback, so CSI 0 A moves up one row just as
// CSI A does.
int VtScreen::parameter(std::size_t index, int fallback) const {
    if (index >= parameters_.size() || parameters_[index] <= 0) return fallback;
    return parameters_[index];
}

void VtScreen::csi(char final) {
    const bool private_marker = !sequence_.empty() && (sequence_[0] == '?' || sequence_[0] == '>');
    parameters_.clear();
    {
        // -1 marks an empty parameter: "2;6" gives {2, 6}, ";5" gives {-1, 5} and an empty
        // sequence gives {-1}. Other bytes, such as a leading '?', are skipped.
        int value = -1;
        for (char c : sequence_) {
            if (c >= '0' && c <= '9') {
                value = (value < 0 ? 0 : value) * 10 + (c - '0');
                // Capping after each digit keeps long digit runs from overflowing int, here and
                // when the value is added to a cursor position.
                value = std::min(value, 100000);
            } else if (c == ';') {
                parameters_.push_back(value);
                value = -1;
            }
        }
        parameters_.push_back(value);
    }
    if (private_marker) {
        if ((final == 'h' || final == 'l') && parameter(0, 0) == 25) cursor_visible_ = final == 'h';
        // Private sequences stop here, so their final byte is not taken for the ordinary command
        // with the same letter.
        return;
    }
    switch (final) {
        case 'H':
        case 'f':
            move_to(parameter(0, 1) - 1, parameter(1, 1) - 1);
            break;
        case 'G':
        case '`':
            move_to(row_, parameter(0, 1) - 1);
            break;
        case 'd':
            move_to(parameter(0, 1) - 1, column_);
            break;
        case 'A':
            move_to(std::max(row_ - parameter(0, 1), 0), column_);
            break;
        case 'B':
            move_to(row_ + parameter(0, 1), column_);
            break;
        case 'C':
            move_to(row_, column_ + parameter(0, 1));
            break;
        case 'D':
            move_to(row_, column_ - parameter(0, 1));
            break;
        case 'E':
            move_to(row_ + parameter(0, 1), 0);
            break;
        case 'F':
            move_to(row_ - parameter(0, 1), 0);
            break;
        case 'J':
            switch (parameter(0, 0)) {
                case 0:
                    erase(row_, column_, width_ - 1);
                    // On the last row this range is empty and nothing more is erased; the same
                    // holds for the rows above when the cursor is on row 0.
                    erase_rows(row_ + 1, height_ - 1);
                    break;
                case 1:
                    erase_rows(0, row_ - 1);
                    erase(row_, 0, column_);
                    break;
                case 2:
                    erase_rows(0, height_ - 1);
                    break;
                default:
                    break;
            }
            break;
        case 'K':
            switch (parameter(0, 0)) {
                case 0:
                    erase(row_, column_, width_ - 1);
                    break;
                case 1:
                    erase(row_, 0, column_);
                    break;
                case 2:
                    erase(row_, 0, width_ - 1);
                    break;
                default:
                    break;
            }
            wrap_pending_ = false;
            break;
        case 'X':
            erase(row_, column_, std::min(width_ - 1, column_ + parameter(0, 1) - 1));
            break;
        case 'S':
            scroll_up(region_top_, region_bottom_, parameter(0, 1));
            break;
        case 'T':
            scroll_down(region_top_, region_bottom_, parameter(0, 1));
            break;
        case 'L':
            // Inserts blank rows at the cursor by scrolling only from there to the region's
            // bottom. With region rows 1 to 4 and the cursor on row 2, one line blanks row 2,
            // moves 2 and 3 down and loses row 4. Outside the region nothing happens.
            if (row_ >= region_top_ && row_ <= region_bottom_)
                scroll_down(row_, region_bottom_, parameter(0, 1));
            break;
        case 'M':
            if (row_ >= region_top_ && row_ <= region_bottom_)
                scroll_up(row_, region_bottom_, parameter(0, 1));
            break;
        case 'r': {
            const int top = parameter(0, 1) - 1;
            const int bottom = std::min(parameter(1, height_), height_) - 1;
            // A region needs at least two rows; otherwise the old one stays and the cursor does
            // not move. On 10 rows, "2;6" gives rows 1 to 5, and no parameters give 0 to 9.
            if (top < bottom) {
                region_top_ = top;
                region_bottom_ = bottom;
                move_to(0, 0);
            }
            break;
        }
        case 's':
            saved_row_ = row_;
            saved_column_ = column_;
            break;
        case 'u':
            move_to(saved_row_, saved_column_);
            break;
        default:
            break;  // SGR and anything else leaves the cells and the cursor alone
    }
}

void VtScreen::print(char32_t c) {
    // The wrap happens only when another character arrives, so filling the last column of the
    // bottom row does not scroll by itself.
    if (wrap_pending_) {
        line_feed();
        carriage_return();
    }
    cells_[static_cast<std::size_t>(row_ * width_ + column_)] = c;
    if (column_ == width_ - 1) {
        wrap_pending_ = true;
    } else {
        ++column_;
    }
}

void VtScreen::line_feed() {
    wrap_pending_ = false;
    // Only the region's bottom row scrolls. Below the region the cursor still moves down, and on
    // the last screen row it stays put.
    if (row_ == region_bottom_) {
        scroll_up(region_top_, region_bottom_, 1);
    } else if (row_ < height_ - 1) {
        ++row_;
    }
}

void VtScreen::reverse_index() {
    wrap_pending_ = false;
    if (row_ == region_top_) {
        scroll_down(region_top_, region_bottom_, 1);
    } else if (row_ > 0) {
        --row_;
    }
}

void VtScreen::carriage_return() {
    column_ = 0;
    wrap_pending_ = false;
}

// Callers may pass positions off the screen, as relative moves do; they stop at the edge. The
// scrolling region does not limit the move.
void VtScreen::move_to(int row, int column) {
    row_ = std::clamp(row, 0, height_ - 1);
    column_ = std::clamp(column, 0, width_ - 1);
    wrap_pending_ = false;
}

void VtScreen::scroll_up(int top, int bottom, int count) {
    count = std::min(count, bottom - top + 1);
    // Runs from the top so that each source row is read before it is overwritten; scroll_down runs
    // from the bottom for the same reason. A count of the full height or more blanks the range.
    for (int r = top; r <= bottom; ++r) {
        for (int c = 0; c < width_; ++c) {
            const int from = r + count;
            cells_[static_cast<std::size_t>(r * width_ + c)] =
                from <= bottom ? cells_[static_cast<std::size_t>(from * width_ + c)] : blank;
        }
    }
}

void VtScreen::scroll_down(int top, int bottom, int count) {
    count = std::min(count, bottom - top + 1);
    for (int r = bottom; r >= top; --r) {
        for (int c = 0; c < width_; ++c) {
            const int from = r - count;
            cells_[static_cast<std::size_t>(r * width_ + c)] =
                from >= top ? cells_[static_cast<std::size_t>(from * width_ + c)] : blank;
        }
    }
}

void VtScreen::erase(int row, int from_column, int to_column) {
    if (row < 0 || row >= height_) return;
    for (int c = std::max(0, from_column); c <= std::min(width_ - 1, to_column); ++c)
        cells_[static_cast<std::size_t>(row * width_ + c)] = blank;
}

void VtScreen::erase_rows(int from_row, int to_row) {
    for (int r = std::max(0, from_row); r <= std::min(height_ - 1, to_row); ++r)
        erase(r, 0, width_ - 1);
}

void VtScreen::reset() {
    erase_rows(0, height_ - 1);
    row_ = column_ = saved_row_ = saved_column_ = 0;
    region_top_ = 0;
    region_bottom_ = height_ - 1;
    wrap_pending_ = false;
    cursor_visible_ = true;
}

}  // namespace kd::emulated
