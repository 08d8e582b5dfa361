// The tables of cases that every implementation of the message-file rules reads (tests/cases/*.json, each
// explained in its "about"): loading them, their byte strings, the contents and steps of the file-change
// table, and what a reader is to find. Header only and without gtest, for the unit tests and the end-to-end
// tests alike.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef LX_SOURCE_DIR
#error "LX_SOURCE_DIR (the source tree) must be defined by the build"
#endif

namespace testsupport {

using Json = nlohmann::json;

// The table `table` of tests/cases/NAME.json, as a value of its own: a loop may go over it directly.
inline Json LoadCases(const std::string& name, const std::string& table) {
    std::ifstream in(std::string(LX_SOURCE_DIR) + "/tests/cases/" + name + ".json");
    if (!in) throw std::runtime_error("cannot read tests/cases/" + name + ".json");
    Json cases = std::move(Json::parse(in).at(table));
    return cases;
}

// A string of the tables: one character a byte (U+0000 to U+00FF). nlohmann keeps strings in UTF-8.
inline std::string Bytes(const Json& text) {
    const std::string utf8 = text.get<std::string>();
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            const unsigned code = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
            if (code > 0xFF) throw std::runtime_error("a byte string holds a character above U+00FF");
            bytes += static_cast<char>(code);
        } else {
            throw std::runtime_error("a byte string holds a character above U+00FF");
        }
    }
    return bytes;
}

// A line of the line table: a string, or [piece, times] pairs joined.
inline std::string LineBytes(const Json& line) {
    if (line.is_string()) return Bytes(line);
    std::string bytes;
    for (const Json& piece : line)
        for (int i = 0; i < piece[1].get<int>(); ++i) bytes += Bytes(piece[0]);
    return bytes;
}

// The first text of message `n` of {"lines": [TAG, ...]}.
inline std::string CaseText(const std::string& tag, int n) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", n);
    return tag + " " + number;
}

// The bytes of a content list of the file-change table.
inline std::string CaseContent(const Json& pieces) {
    std::string content;
    for (const Json& piece : pieces) {
        if (piece.contains("lines")) {
            const Json& lines = piece["lines"];
            const std::string tag = lines[0];
            const std::size_t width = lines.size() > 3 ? lines[3].get<std::size_t>() : 0;
            for (int n = lines[1]; n <= lines[2].get<int>(); ++n) {
                char id[16];
                std::snprintf(id, sizeof id, "%04d", n);
                std::string line = std::string(id) + "\tmessage\t" + CaseText(tag, n) + "\t";
                if (line.size() + 2 < width) line.append(width - line.size() - 2, 'p');
                content += line + "\r\n";
            }
        } else if (piece.contains("bytes")) {
            content += Bytes(piece["bytes"]);
        } else {
            content += std::string(piece["repeat"][1].get<std::size_t>(), Bytes(piece["repeat"][0]).at(0));
        }
    }
    return content;
}

// What a reader finds for "prints": (Id, first text) of each message, in order.
inline std::vector<std::pair<int, std::string>> CasePrints(const Json& prints) {
    std::vector<std::pair<int, std::string>> messages;
    for (const Json& range : prints)
        for (int n = range[1]; n <= range[2].get<int>(); ++n) messages.emplace_back(n, CaseText(range[0], n));
    return messages;
}

// Where a case's reader runs: `top` holds the watched folder (channel, or with "folder": "link" a link named
// channel to channel.1) and its sibling elsewhere; `file` is the name of the file the reader follows.
class CaseFolder {
public:
    CaseFolder(std::filesystem::path top, const Json& testCase, std::string file)
        : m_top(std::move(top)), m_file(std::move(file)) {
        std::filesystem::create_directories(m_top / "elsewhere");
        if (testCase.value("folder", "") == "link") {
            std::filesystem::create_directory(m_top / "channel.1");
            std::filesystem::create_directory_symlink("channel.1", Folder());
        } else {
            std::filesystem::create_directory(Folder());
        }
    }

    std::filesystem::path Folder() const { return m_top / "channel"; }
    std::filesystem::path File() const { return Folder() / m_file; }

    // Applies one step of the table.
    void Apply(const Json& step) const {
        const std::string op = step[0];
        if (op == "put" || op == "append" || op == "rewrite") {
            Json pieces = Json::array();
            for (std::size_t i = 2; i < step.size(); ++i) pieces.push_back(step[i]);
            Write(Path(step[1]), CaseContent(pieces), op);
        } else if (op == "truncate") {
            std::filesystem::resize_file(Path(step[1]), 0);
        } else if (op == "delete") {
            std::filesystem::remove(Path(step[1]));
        } else if (op == "rename") {
            std::filesystem::rename(Path(step[1]), Path(step[2]));
        } else if (op == "copy-over") {
            const std::filesystem::path copy = Path(step[1]).string() + ".copy";
            std::filesystem::copy_file(Path(step[1]), copy);
            std::filesystem::rename(copy, Path(step[1]));
        } else if (op == "link") {
            const std::filesystem::path link = Path(step[1]);
            const std::filesystem::path temporary = link.string() + ".link";
            std::filesystem::create_symlink(step[2].get<std::string>(), temporary);
            std::filesystem::rename(temporary, link);
        } else if (op == "fifo") {
            if (::mkfifo(Path(step[1]).c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
        } else if (op == "replace-folder") {
            std::filesystem::rename(Folder(), Folder().string() + ".old");
            std::filesystem::create_directory(Folder());
        } else if (op == "point-folder") {
            const std::filesystem::path target = m_top / step[1].get<std::string>();
            std::filesystem::create_directories(target);
            const std::filesystem::path temporary = Folder().string() + ".new";
            std::filesystem::create_directory_symlink(step[1].get<std::string>(), temporary);
            std::filesystem::rename(temporary, Folder());
        } else if (op == "mark") {
            Mark(Path(step[1]), step[2]);
        } else if (op == "poke") {
            const std::string bytes = Bytes(step[3]);
            const int fd = ::open(Path(step[1]).c_str(), O_WRONLY | O_CLOEXEC);
            const bool poked = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), step[2].get<off_t>()) ==
                                              static_cast<ssize_t>(bytes.size());
            if (fd >= 0) ::close(fd);
            if (!poked) throw std::runtime_error("cannot write into " + Path(step[1]).string());
        } else {
            throw std::runtime_error("unknown step " + op);
        }
    }

private:
    std::filesystem::path Path(const Json& name) const {
        const std::string text = name;
        return text == "FILE" ? File() : Folder() / (text.starts_with("FILE") ? m_file + text.substr(4) : text);
    }

    static void Write(const std::filesystem::path& path, const std::string& content, const std::string& op) {
        const int flags = op == "append" ? O_WRONLY | O_APPEND | O_CREAT
                          : op == "put"  ? O_WRONLY | O_TRUNC | O_CREAT
                                         : O_WRONLY;
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd < 0) throw std::runtime_error("cannot open " + path.string());
        if (op == "rewrite") {
            struct stat status {};
            if (::fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) != content.size())
                throw std::runtime_error("a rewrite must keep the size of " + path.string());
        }
        const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (!written) throw std::runtime_error("cannot write " + path.string());
    }

    // The first byte of line `number` (from 1) becomes the torn-line mark.
    static void Mark(const std::filesystem::path& path, int number) {
        std::string content;
        {
            std::ifstream in(path, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::size_t at = 0;
        for (int line = 1; line < number; ++line) at = content.find('\n', at) + 1;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool marked = fd >= 0 && ::pwrite(fd, "#", 1, static_cast<off_t>(at)) == 1;
        if (fd >= 0) ::close(fd);
        if (!marked) throw std::runtime_error("cannot mark " + path.string());
    }

    std::filesystem::path m_top;
    std::string m_file;
};

}  // namespace testsupport
