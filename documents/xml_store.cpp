#include "documents/xml_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "common/owned.h"

const char* const XmlErrorTooDeepText = "Elements nested too deeply (exceeds the configured maximum parse depth).";
const char* const XmlErrorTooManyAttributesText =
    "Element has too many attributes (exceeds the configured maximum attribute count).";

namespace {

// The library's own tokenizing helpers, so the nesting measure reads the text exactly as the
// parser does. Never instantiated.
struct Lexer : TiXmlBase {
    using TiXmlBase::IsAlpha;
    using TiXmlBase::ReadName;
    using TiXmlBase::SkipWhiteSpace;
    using TiXmlBase::StringEqual;
};

constexpr unsigned char Utf8Lead0 = 0xef, Utf8Lead1 = 0xbb, Utf8Lead2 = 0xbf;

enum class Markup { Declaration, Comment, CData, Unknown, Element };

// What the parser makes of markup starting at p (p points at '<').
Markup Identify(const char* p, TiXmlEncoding encoding) {
    if (Lexer::StringEqual(p, "<?xml", true, encoding)) return Markup::Declaration;
    if (Lexer::StringEqual(p, "<!--", false, encoding)) return Markup::Comment;
    if (Lexer::StringEqual(p, "<![CDATA[", false, encoding)) return Markup::CData;
    if (Lexer::StringEqual(p, "<!", false, encoding)) return Markup::Unknown;
    if (Lexer::IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') return Markup::Element;
    return Markup::Unknown;
}

// Steps over one node that cannot contain elements, with the library's parser for that node.
// *declared receives the encoding a declaration names, when asked for.
const char* SkipLeaf(Markup kind, const char* p, TiXmlEncoding encoding, TiXmlEncoding* declared) {
    switch (kind) {
        case Markup::Declaration: {
            TiXmlDeclaration declaration;
            p = declaration.Parse(p, nullptr, encoding);
            if (declared) {
                const char* name = declaration.Encoding();
                if (*name == 0 || Lexer::StringEqual(name, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
                    Lexer::StringEqual(name, "UTF8", true, TIXML_ENCODING_UNKNOWN))
                    *declared = TIXML_ENCODING_UTF8;
                else
                    *declared = TIXML_ENCODING_LEGACY;
            }
            return p;
        }
        case Markup::Comment: {
            TiXmlComment comment;
            return comment.Parse(p, nullptr, encoding);
        }
        case Markup::CData: {
            TiXmlText text("");
            text.SetCDATA(true);
            return text.Parse(p, nullptr, encoding);
        }
        case Markup::Unknown:
        case Markup::Element:
            break;
    }
    TiXmlUnknown unknown;
    return unknown.Parse(p, nullptr, encoding);
}

struct StartTag {
    const char* end = nullptr;  // past the tag; null where the parser gives up
    std::string name;
    bool empty = false;
    bool tooManyAttributes = false;  // then end is null
};

StartTag ReadStartTag(const char* p, TiXmlEncoding encoding, int maximumAttributes) {
    StartTag tag;
    p = Lexer::SkipWhiteSpace(p, encoding);
    if (!p || *p != '<') return tag;
    p = Lexer::SkipWhiteSpace(p + 1, encoding);
    if (!p) return tag;
    p = Lexer::ReadName(p, &tag.name, encoding);
    if (!p || !*p) return tag;
    std::set<std::string> attributeNames;
    for (;;) {
        p = Lexer::SkipWhiteSpace(p, encoding);
        if (!p || !*p) return tag;
        if (*p == '/') {
            if (p[1] != '>') return tag;
            tag.end = p + 2;
            tag.empty = true;
            return tag;
        }
        if (*p == '>') {
            tag.end = p + 1;
            return tag;
        }
        TiXmlAttribute attribute;
        p = attribute.Parse(p, nullptr, encoding);
        if (!p || !*p) return tag;
        // The parser refuses a repeated attribute.
        if (!attributeNames.insert(attribute.NameTStr()).second) return tag;
        // The parser compares each attribute with all earlier ones of its element.
        if (static_cast<long>(attributeNames.size()) > maximumAttributes) {
            tag.tooManyAttributes = true;
            return tag;
        }
    }
}

// Walks one element and everything inside it, iteratively. Returns the position past it, or null
// where the parser would stop; *refused is set where a limit stops the parse.
const char* SkipElement(const char* p, TiXmlEncoding encoding, int maximumDepth, int maximumAttributes,
                        XmlLimitHit* refused, const char* text) {
    const bool condensed = TiXmlBase::IsWhiteSpaceCondensed();
    // End tags of the open elements, outermost first; size() is the innermost one's level,
    // which is also its number of ancestors counting the document.
    std::vector<std::string> endTags;
    for (;;) {
        StartTag tag = ReadStartTag(p, encoding, maximumAttributes);
        if (tag.tooManyAttributes) {
            refused->offset = static_cast<size_t>(p - text);
            refused->error = XmlErrorTooManyAttributes;
        }
        if (!tag.end) return nullptr;
        p = tag.end;
        if (!tag.empty) {
            endTags.push_back("</" + tag.name);
        } else if (endTags.empty()) {
            return p;
        }
        // The content of the innermost open element, resumed after each child.
        bool childElement = false;
        while (!childElement) {
            const char* withWhiteSpace = p;
            if (condensed) p = Lexer::SkipWhiteSpace(p, encoding);
            if (!p || !*p) return nullptr;
            if (*p != '<') {
                TiXmlText text("");
                p = text.Parse(condensed ? p : withWhiteSpace, nullptr, encoding);
            } else if (Lexer::StringEqual(p, "</", false, encoding)) {
                const std::string& endTag = endTags.back();
                if (!Lexer::StringEqual(p, endTag.c_str(), false, encoding)) return nullptr;
                p = Lexer::SkipWhiteSpace(p + endTag.size(), encoding);
                if (!p || *p != '>') return nullptr;
                ++p;
                endTags.pop_back();
                if (endTags.empty()) return p;
            } else if (static_cast<long>(endTags.size()) + 1 > maximumDepth) {
                refused->offset = static_cast<size_t>(p - text);
                refused->error = XmlErrorTooDeep;
                return nullptr;
            } else {
                const Markup kind = Identify(p, encoding);
                if (kind == Markup::Element) {
                    childElement = true;
                } else {
                    p = SkipLeaf(kind, p, encoding, nullptr);
                }
            }
        }
    }
}

}  // namespace

XmlLimitHit FindRefusedMarkup(const char* text, TiXmlEncoding encoding, int maximumDepth, int maximumAttributes) {
    XmlLimitHit refused;
    const char* p = text;
    if (!p || !*p) return refused;
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    if (encoding == TIXML_ENCODING_UNKNOWN && bytes[0] == Utf8Lead0 && bytes[1] == Utf8Lead1 && bytes[2] == Utf8Lead2)
        encoding = TIXML_ENCODING_UTF8;
    p = Lexer::SkipWhiteSpace(p, encoding);
    while (p && *p == '<') {
        const Markup kind = Identify(p, encoding);
        if (kind == Markup::Element) {
            p = SkipElement(p, encoding, maximumDepth, maximumAttributes, &refused, text);
            if (refused.error != 0) return refused;
        } else {
            // Only a declaration at the top level, before the encoding is known, settles it.
            p = SkipLeaf(kind, p, encoding, encoding == TIXML_ENCODING_UNKNOWN ? &encoding : nullptr);
        }
        p = Lexer::SkipWhiteSpace(p, encoding);
    }
    return refused;
}

const char* XmlDocument::ErrorDesc() const {
    switch (limitError_) {
        case XmlErrorTooDeep:
            return XmlErrorTooDeepText;
        case XmlErrorTooManyAttributes:
            return XmlErrorTooManyAttributesText;
        default:
            return TiXmlDocument::ErrorDesc();
    }
}

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data, TiXmlEncoding encoding) {
    limitError_ = 0;
    if (!text) return TiXmlDocument::Parse(text, data, encoding);
    const size_t length = std::strlen(text);
    std::string padded;
    padded.reserve(length + 4);
    padded.assign(text, length);
    padded.append(4, '\0');
    const XmlLimitHit hit = FindRefusedMarkup(padded.c_str(), encoding, maximumParseDepth_, maximumAttributes_);
    const size_t refused = hit.offset;
    if (hit.error == 0) {
        const char* end = TiXmlDocument::Parse(padded.c_str(), data, encoding);
        return end ? text + (end - padded.c_str()) : nullptr;
    }
    // Parsing only what comes before the refused markup builds the same partial tree the parser
    // holds when it stops there.
    padded.resize(refused);
    padded.append(4, '\0');
    TiXmlDocument::Parse(padded.c_str(), data, encoding);
    TiXmlDocument::SetError(TIXML_ERROR, nullptr, nullptr, encoding);
    limitError_ = hit.error;
    limitRow_ = 1;
    limitColumn_ = 1;
    for (size_t i = 0; i < refused; ++i) {
        if (text[i] == '\n') {
            ++limitRow_;
            limitColumn_ = 1;
        } else {
            ++limitColumn_;
        }
    }
    return nullptr;
}

bool XmlDocument::LoadFile(const std::string& path, TiXmlEncoding encoding) {
    Clear();
    location.Clear();
    ClearError();
    SetValue(path);
    // Opened without blocking, so that a FIFO cannot hold the reader, and judged by what was
    // opened rather than by the name, which may change meanwhile.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        SetError(TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    std::string buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            SetError(TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
            return false;
        }
        if (got == 0) break;
        if (buffer.size() + static_cast<size_t>(got) > XmlMaximumFileBytes) {
            SetError(TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
    if (buffer.empty()) {
        SetError(TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    // CR LF and a lone CR become LF, as the library reads files.
    size_t out = 0;
    for (size_t in = 0; in < buffer.size(); ++in) {
        if (buffer[in] == '\r') {
            buffer[out++] = '\n';
            if (in + 1 < buffer.size() && buffer[in + 1] == '\n') ++in;
        } else {
            buffer[out++] = buffer[in];
        }
    }
    buffer.resize(out);
    Parse(buffer.c_str(), nullptr, encoding);
    return !Error();
}

bool LoadFileWithBackup(XmlDocument& document, const std::string& path) {
    const std::string backup = path + ".bak";
    if (document.LoadFile(path)) {
        std::remove(backup.c_str());
        return true;
    }
    if (document.LoadFile(backup)) {
        std::remove(path.c_str());
        std::rename(backup.c_str(), path.c_str());
        return true;
    }
    return false;
}

namespace {

// Makes the renames in path's directory durable; a failure leaves only the power-loss window
// open, so it is not reported.
void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Creates path afresh, never through a symbolic link: whatever is at the name (the pending file of
// an interrupted save, or a link) is removed, and the creation is exclusive. Then writes it with
// print and gets it onto storage. Returns the failure message, empty on success.
std::string WriteNewFile(const std::string& path, const std::function<void(FILE*)>& print, const SaveStepHook& step) {
    FILE* stream = nullptr;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        // 0666: the file-creation mask applies, as it does to the C library's own creation.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) {
            stream = ::fdopen(fd.get(), "wb");
            if (stream) {
                fd.release();  // the stream closes it
            } else {
                const int error = errno;
                fd.reset();
                errno = error;
            }
        }
    }
    if (!stream) return "create error " + std::to_string(errno);
    step(SaveStep::PendingOpened);
    print(stream);
    step(SaveStep::PendingWritten);
    std::string failure;
    // On storage before the swap: after a power loss the main name must not lead to a file
    // whose data never reached the disk while the backup is already gone.
    // EINVAL: the file system cannot sync this file; there is nothing more to wait for.
    if (std::ferror(stream) || std::fflush(stream) != 0 || (::fsync(fileno(stream)) != 0 && errno != EINVAL))
        failure = "write error " + std::to_string(errno);
    if (std::fclose(stream) != 0 && failure.empty()) failure = "close error " + std::to_string(errno);
    return failure;
}

}  // namespace

bool SaveFileAtomic(const TiXmlDocument& document, const std::string& path, std::string* message,
                    const SaveStepHook& hook) {
    const auto step = [&hook](SaveStep reached) {
        if (hook) hook(reached);
    };
    const std::string text = PrintIndented(document);
    const std::string pending = path + ".pending";
    const std::string backup = path + ".bak";
    size_t written = 0;
    std::string failure = WriteNewFile(
        pending, [&](FILE* stream) { written = std::fwrite(text.data(), 1, text.size(), stream); }, step);
    if (failure.empty() && written != text.size())
        failure = "only wrote " + std::to_string(written) + " of " + std::to_string(text.size()) + " bytes";
    if (!failure.empty()) {
        std::remove(pending.c_str());
        if (message) *message = failure;
        return false;
    }
    step(SaveStep::PendingClosed);

    const auto swapFailed = [&] {
        if (message) *message = "xml file swap failed";
        return false;
    };
    if (std::remove(backup.c_str()) != 0 && errno != ENOENT) {
        std::remove(pending.c_str());
        return swapFailed();
    }
    step(SaveStep::BackupRemoved);
    if (std::rename(path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
        std::remove(pending.c_str());
        return swapFailed();
    }
    step(SaveStep::MainMovedToBackup);
    if (std::rename(pending.c_str(), path.c_str()) != 0) {
        std::remove(pending.c_str());
        std::rename(backup.c_str(), path.c_str());
        return swapFailed();
    }
    step(SaveStep::PendingMovedToMain);
    // The new name is durable before the old version goes.
    SyncDirectoryOf(path);
    std::remove(backup.c_str());
    return true;
}

bool SaveFileReplacing(const TiXmlDocument& document, const std::string& path, std::string* message) {
    const std::string pending = path + ".pending";
    std::string failure = WriteNewFile(
        pending, [&document](FILE* stream) { document.SaveFile(stream); }, [](SaveStep) {});
    if (failure.empty() && std::rename(pending.c_str(), path.c_str()) != 0) failure = "xml file swap failed";
    if (!failure.empty()) {
        std::remove(pending.c_str());
        if (message) *message = failure;
        return false;
    }
    SyncDirectoryOf(path);
    return true;
}

std::string PrintIndented(const TiXmlNode& document) {
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    document.Accept(&printer);
    return printer.Str();
}

std::string PrintCompact(const TiXmlNode& document) {
    std::string text;
    text << document;
    return text;
}
