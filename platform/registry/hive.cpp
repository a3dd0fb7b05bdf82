/*
 * Keeps a registry hive as a tree of keys and values and converts it to text and back. serialize
 * walks the tree from the root and writes a key's full path as a section line with its values
 * below it; parse goes line by line, letting a section line choose the current key and adding the
 * value lines that follow to it. Lookups compare names through sameName, and the adding methods
 * reuse a match, so siblings do not differ by case alone. appendValue and parseValue are two
 * halves of one format and must change together, or a saved hive can no longer be loaded.
 */
#include "hive.h"

#include "platform/registry.h"

#include <cstdio>
#include <cstring>

namespace keystead::platform::registry {

namespace {

// Works on ASCII letters alone and ignores the locale. The bytes of a multi-byte UTF-8 character
// pass unchanged, so accented letters that differ in case count as different names.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Comparing sizes first is valid because lower maps one byte to one byte, and it keeps the index
// into b within range.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The tree keeps ownership of the key returned. Since subKeys holds unique_ptrs, the pointer
// survives the vector's growth and ends with the key's removal.
Key* Key::findSubKey(std::string_view keyName) const {
    for (const auto& key : subKeys) {
        if (sameName(key->name, keyName)) {
            return key.get();
        }
    }
    return nullptr;
}

// An existing key keeps its first spelling: asking for "clsid" when "CLSID" exists returns that
// key unrenamed. A new key goes to the end, so file order and enumeration order follow creation.
Key& Key::subKey(std::string_view keyName) {
    if (Key* existing = findSubKey(keyName)) {
        return *existing;
    }
    auto key = std::make_unique<Key>();
    key->name = std::string(keyName);
    subKeys.push_back(std::move(key));
    return *subKeys.back();
}

// Erasing the unique_ptr destroys the key with its whole subtree, so pointers to anything below it
// become invalid.
bool Key::removeSubKey(std::string_view keyName) {
    for (auto it = subKeys.begin(); it != subKeys.end(); ++it) {
        if (sameName((*it)->name, keyName)) {
            subKeys.erase(it);
            return true;
        }
    }
    return false;
}

// The pointer leads into the vector itself, unlike that of findSubKey, and must not be used after
// a value is added or removed.
Value* Key::findValue(std::string_view valueName) {
    for (Value& value : values) {
        if (sameName(value.name, valueName)) {
            return &value;
        }
    }
    return nullptr;
}

// Replacing changes type and data in place; the value keeps its position and the spelling of its
// name.
void Key::setValue(std::string_view valueName, DWORD type, std::string data) {
    if (Value* existing = findValue(valueName)) {
        existing->type = type;
        existing->data = std::move(data);
        return;
    }
    values.push_back(Value{std::string(valueName), type, std::move(data)});
}

bool Key::removeValue(std::string_view valueName) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (sameName(it->name, valueName)) {
            values.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('\\');
        std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            parts.emplace_back(part);
        }
        // The last component has no backslash after it. Without this break, npos + 1 would wrap to
        // 0, nothing would be removed and the loop would not end.
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// An empty path gives the root itself, which is how a handle to a whole hive is looked up.
Key* findKey(Key& root, const std::vector<std::string>& path) {
    Key* key = &root;
    for (const std::string& part : path) {
        key = key->findSubKey(part);
        if (!key) {
            return nullptr;
        }
    }
    return key;
}

// ---------------------------------------------------------------------------
// Text form
//
//   ; comment
//   [CLSID\{...}\InprocServer32]
//   @="/usr/lib/libinkstone.so"
//   "ThreadingModel"="Apartment"
//   "Count"=dword:0000000a
//   "Big"=qword:000000000000000a
//   "Blob"=hex:01,ff
//   "Path"=expand:"$HOME/x"
//   "List"=multi:"a","b"
//   "Other"=hex(9):01,02
//
// Strings are UTF-8 in double quotes with \\ \" \n \r \t and \xHH escapes.

namespace {

// Line breaks are escaped because parse cuts the text at '\n' before it looks at quotes; a raw one
// inside a string would split the value in two.
void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative there and be escaped as control characters. A NUL is written as \x00.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
                    out += escape;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void appendHex(std::string& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
        if (i) {
            out.push_back(',');
        }
        out += digits;
    }
}

// Starts at the last byte, the most significant one: 0a 00 00 00 gives 10, which appendValue
// prints as dword:0000000a. hexNumber does the reverse.
std::uint64_t littleEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

void appendValue(std::string& out, const Value& value) {
    if (value.name.empty()) {
        out.push_back('@');
    } else {
        appendQuoted(out, value.name);
    }
    out.push_back('=');
    char number[32];
    switch (value.type) {
        case REG_SZ:
            appendQuoted(out, value.data);
            break;
        case REG_EXPAND_SZ:
            out += "expand:";
            appendQuoted(out, value.data);
            break;
        case REG_MULTI_SZ: {
            out += "multi:";
            std::string_view rest = value.data;
            bool first = true;
            // Writes one string more than there are NULs: the data a, NUL, b gives "a","b". Empty
            // data still gives one empty string, which parseValue reads back as empty data.
            while (true) {
                std::size_t nul = rest.find('\0');
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                appendQuoted(out, rest.substr(0, nul));
                if (nul == std::string_view::npos) {
                    break;
                }
                rest.remove_prefix(nul + 1);
            }
            break;
        }
        case REG_DWORD:
            // A REG_DWORD may have been stored with any number of bytes. One that is not 4 bytes
            // long falls through to the raw form, so two bytes 01 02 come out as hex(4):01,02 and
            // keep their length.
            if (value.data.size() == 4) {
                std::snprintf(number, sizeof number, "dword:%08llx",
                              static_cast<unsigned long long>(littleEndian(value.data)));
                out += number;
                break;
            }
            [[fallthrough]];
        case REG_QWORD:
            // The type is tested again because a REG_DWORD of the wrong size also arrives here,
            // and with 8 bytes it would otherwise be written as a qword.
            if (value.type == REG_QWORD && value.data.size() == 8) {
                std::snprintf(number, sizeof number, "qword:%016llx",
                              static_cast<unsigned long long>(littleEndian(value.data)));
                out += number;
                break;
            }
            [[fallthrough]];
        default:
            if (value.type == REG_BINARY) {
                out += "hex:";
            } else {
                std::snprintf(number, sizeof number, "hex(%u):", static_cast<unsigned>(value.type));
                out += number;
            }
            appendHex(out, value.data);
    }
    out.push_back('\n');
}

// A key name the section form can hold: no control character (a NUL, a
// line break, ...). The API refuses others and a hive holding one is not
// read, so no key is ever lost by a rewrite.
bool validKeyName(std::string_view name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

void appendKey(std::string& out, const Key& key, const std::string& path) {
    // The hive's own section ("[]") only when the root holds values.
    if (!path.empty() || !key.values.empty()) {
        // A key without values still gets its section line, so empty keys survive a save and load.
        // The blank line in front is skipped by parse.
        out += "\n[" + path + "]\n";
    }
    for (const Value& value : key.values) {
        appendValue(out, value);
    }
    for (const auto& sub : key.subKeys) {
        // Children of the root get their bare name, since the root's path is empty. Names hold no
        // backslash when they come from splitPath, so the joined path splits back into the same
        // keys.
        appendKey(out, *sub, path.empty() ? sub->name : path + "\\" + sub->name);
    }
}

// A cursor over one line.
class LineReader {
public:
    explicit LineReader(std::string_view line) : rest_(line) {}

    bool atEnd() const { return rest_.empty(); }
    // Moves the cursor only on a full match, so parseValue can try one prefix after another from
    // the same position.
    bool consume(std::string_view prefix) {
        if (rest_.substr(0, prefix.size()) == prefix) {
            rest_.remove_prefix(prefix.size());
            return true;
        }
        return false;
    }

    // On success the cursor stands just after the closing quote. On failure text may hold the part
    // read so far, and the caller must drop it.
    bool quoted(std::string& text) {
        text.clear();
        if (!consume("\"")) {
            return false;
        }
        while (!rest_.empty()) {
            char c = rest_.front();
            rest_.remove_prefix(1);
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                text.push_back(c);
                continue;
            }
            if (rest_.empty()) {
                return false;
            }
            char e = rest_.front();
            rest_.remove_prefix(1);
            switch (e) {
                case '\\':
                case '"':
                    text.push_back(e);
                    break;
                case 'n':
                    text.push_back('\n');
                    break;
                case 'r':
                    text.push_back('\r');
                    break;
                case 't':
                    text.push_back('\t');
                    break;
                case 'x': {
                    // Both digits are looked up before the cursor moves, and hexDigit gives -1
                    // past the end, so a cut-off escape is refused. For \x41 the result is 4 * 16
                    // + 1 = 65, the letter A.
                    int high = hexDigit(0);
                    int low = hexDigit(1);
                    if (high < 0 || low < 0) {
                        return false;
                    }
                    text.push_back(static_cast<char>(high * 16 + low));
                    rest_.remove_prefix(2);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // Takes the whole rest of the line. An empty rest is valid and gives no bytes, the form
    // appendHex writes for empty data.
    bool hexBytes(std::string& bytes) {
        bytes.clear();
        while (!rest_.empty()) {
            int high = hexDigit(0);
            int low = hexDigit(1);
            if (high < 0 || low < 0) {
                return false;
            }
            bytes.push_back(static_cast<char>(high * 16 + low));
            rest_.remove_prefix(2);
            if (!rest_.empty() && !consume(",")) {
                return false;
            }
        }
        return true;
    }

    // Exactly the given number of digits must remain, 16 at most for the 64-bit value. The bytes
    // go out lowest first: 0000000a becomes 0a 00 00 00.
    bool hexNumber(std::size_t digits, std::string& bytes) {
        if (rest_.size() != digits) {
            return false;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            int digit = hexDigit(i);
            if (digit < 0) {
                return false;
            }
            value = (value << 4) | static_cast<std::uint64_t>(digit);
        }
        rest_ = {};
        bytes.clear();
        for (std::size_t i = 0; i < digits / 2; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
        return true;
    }

    bool decimal(unsigned& value) {
        std::size_t n = 0;
        value = 0;
        // Nine digits at most keep the value at or below 999999999, which fits a 32-bit unsigned
        // without overflow.
        while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9' && n < 9) {
            value = value * 10 + static_cast<unsigned>(rest_[n] - '0');
            ++n;
        }
        rest_.remove_prefix(n);
        return n > 0;
    }

private:
    int hexDigit(std::size_t at) const {
        if (at >= rest_.size()) {
            return -1;
        }
        char c = rest_[at];
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    std::string_view rest_;
};

bool parseValue(std::string_view line, Key& key) {
    LineReader reader(line);
    std::string name;
    if (!reader.consume("@") && !reader.quoted(name)) {
        return false;
    }
    if (!reader.consume("=")) {
        return false;
    }
    DWORD type = REG_SZ;
    std::string data;
    bool ok = false;
    if (reader.consume("expand:")) {
        type = REG_EXPAND_SZ;
        ok = reader.quoted(data);
    } else if (reader.consume("multi:")) {
        type = REG_MULTI_SZ;
        std::string part;
        ok = reader.quoted(part);
        data = part;
        // The NUL goes between the strings and not after the last one, so "a","b" becomes the
        // three bytes a, NUL, b, the stored form of REG_MULTI_SZ.
        while (ok && reader.consume(",")) {
            ok = reader.quoted(part);
            data.push_back('\0');
            data += part;
        }
    } else if (reader.consume("dword:")) {
        type = REG_DWORD;
        ok = reader.hexNumber(8, data);
    } else if (reader.consume("qword:")) {
        type = REG_QWORD;
        ok = reader.hexNumber(16, data);
    } else if (reader.consume("hex:")) {
        type = REG_BINARY;
        ok = reader.hexBytes(data);
    } else if (reader.consume("hex(")) {
        unsigned number = 0;
        ok = reader.decimal(number) && reader.consume("):") && reader.hexBytes(data);
        type = number;
    } else {
        ok = reader.quoted(data);
    }
    // Text after the value or a second value of the same name, in any case, refuses the line, and
    // parse then refuses the whole hive instead of guessing which one counts.
    if (!ok || !reader.atEnd() || key.findValue(name)) {
        return false;
    }
    key.values.push_back(Value{std::move(name), type, std::move(data)});
    return true;
}

}  // namespace

// The first line starts with ';', so parse skips it and the hive name in it has no effect on
// loading.
std::string serialize(const Key& root, std::string_view hiveName) {
    std::string out = "; Keystead registry hive ";
    out += hiveName;
    out += "\n";
    appendKey(out, root, "");
    return out;
}

std::optional<Key> parse(std::string_view text) {
    Key root;
    Key* current = nullptr;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line break; then end is npos and the rest is dropped whole, as
        // end + 1 would wrap to 0 and repeat the line for ever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" fails here as well, because its last character is not ']'. So at least
            // two characters remain and size() - 2 below cannot wrap. Only the final ']' closes
            // the section; a key name may contain others.
            if (line.back() != ']') {
                return std::nullopt;
            }
            // Section paths are absolute, so the walk restarts at the root, and "[]" stays there.
            // Missing parents are created on the way, and a section that occurs twice continues
            // the same key.
            current = &root;
            for (const std::string& part : splitPath(line.substr(1, line.size() - 2))) {
                if (!validKeyName(part)) {
                    return std::nullopt;
                }
                current = &current->subKey(part);
            }
            continue;
        }
        // A value line before the first section has no key to go to and makes the text invalid.
        if (!current || !parseValue(line, *current)) {
            return std::nullopt;
        }
    }
    return root;
}

}  // namespace keystead::platform::registry
