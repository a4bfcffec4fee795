/*
 * Splits one command line into arguments in a single left-to-right pass: blanks are skipped, then
 * one argument is gathered until a blank outside quotes or the line's end, with backslash runs and
 * quotes resolved as they come.
 */
#include "platform/linux/service_manager/command_line.h"

namespace tolmar {

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < line.size() && is_blank(line[i])) {
            ++i;
        }
        if (i >= line.size()) {
            return out;
        }
        std::string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || !is_blank(line[i]))) {
            if (line[i] == '\\') {
                std::size_t count = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                // Three backslashes then a quote give one backslash and a literal quote; two give
                // one backslash and leave the quote to toggle quoting.
                if (i < line.size() && line[i] == '"') {
                    argument.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(count, '\\');
                }
            } else if (line[i] == '"') {
                // Inside quotes, "" stands for one literal quote.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += line[i++];
            }
        }
        // A lone "" still gives an empty argument.
        out.push_back(std::move(argument));
    }
}

} // namespace tolmar
