// XML files on top of TinyXML: a nesting limit while parsing, loading with a fall-back to the
// backup copy, saving so that a complete version always survives, and the printed forms.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <functional>
#include <string>

constexpr int XmlDefaultMaximumParseDepth = 100;
// The library checks each new attribute against all earlier ones of its element, so an element's
// cost grows with the square of its attribute count; the core's own elements carry at most eight.
constexpr int XmlDefaultMaximumAttributes = 64;
// Follow the library's own error numbers 0 to 16.
constexpr int XmlErrorTooDeep = 17;
constexpr int XmlErrorTooManyAttributes = 18;
extern const char* const XmlErrorTooDeepText;
extern const char* const XmlErrorTooManyAttributesText;
// Files larger than this are refused as unreadable rather than parsed into a tree many times
// their size; every document the core reads is a few kilobytes.
constexpr size_t XmlMaximumFileBytes = 16u << 20;

// A TinyXML document that refuses markup nested deeper than its maximum parse depth, and elements
// with more attributes than its maximum attribute count.
//
// The library parses recursively and without a limit, so Parse measures the nesting and counts
// attributes first by walking the text with the library's own tokenizing rules; within the limits
// the library then parses the text untouched. Deeper markup stops the parse with error 17, an
// element with too many attributes with error 18 at its start tag; the part of the tree built
// before it stays, as it does for the library's own errors. Every parse also works on a
// copy padded with NULs: the library may step up to three bytes past the terminator after a
// truncated UTF-8 sequence.
//
// Error(), ErrorId(), ErrorDesc(), ErrorRow(), ErrorCol() and ClearError() hide the library's
// versions; call them through this type. One document per thread, like the library's.
class XmlDocument : public TiXmlDocument {
public:
    XmlDocument() = default;
    XmlDocument(const XmlDocument&) = default;
    XmlDocument& operator=(const XmlDocument&) = default;

    int MaximumParseDepth() const { return maximumParseDepth_; }
    void SetMaximumParseDepth(int depth) { maximumParseDepth_ = depth; }
    int MaximumAttributes() const { return maximumAttributes_; }
    void SetMaximumAttributes(int count) { maximumAttributes_ = count; }

    const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                      TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;
    // Clears the document, reads the whole file, turns CR LF and lone CR into LF and parses it.
    // False on a missing, unreadable, empty, oversized or malformed file, and on anything that is
    // not a regular file (a FIFO would block the reader, a device never end).
    bool LoadFile(const std::string& path, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

    bool Error() const { return limitError_ != 0 || TiXmlDocument::Error(); }
    int ErrorId() const { return limitError_ != 0 ? limitError_ : TiXmlDocument::ErrorId(); }
    const char* ErrorDesc() const;
    int ErrorRow() const { return limitError_ != 0 ? limitRow_ : TiXmlDocument::ErrorRow(); }
    int ErrorCol() const { return limitError_ != 0 ? limitColumn_ : TiXmlDocument::ErrorCol(); }
    void ClearError() {
        limitError_ = 0;
        TiXmlDocument::ClearError();
    }

private:
    int maximumParseDepth_ = XmlDefaultMaximumParseDepth;
    int maximumAttributes_ = XmlDefaultMaximumAttributes;
    int limitError_ = 0;  // 0, XmlErrorTooDeep or XmlErrorTooManyAttributes
    int limitRow_ = 0;
    int limitColumn_ = 0;
};

// Where a parse with these limits stops: at the first markup nested too deeply, or at the start
// tag of the first element with too many attributes, in the order the library's parse meets them.
struct XmlLimitHit {
    size_t offset = std::string::npos;  // npos: the library's own parse never meets either
    int error = 0;                      // XmlErrorTooDeep or XmlErrorTooManyAttributes
};
// text must stay readable for three bytes past its terminator.
XmlLimitHit FindRefusedMarkup(const char* text, TiXmlEncoding encoding, int maximumDepth, int maximumAttributes);

// Loads path, or its ".bak" copy when path cannot be loaded; the backup then takes path's name.
bool LoadFileWithBackup(XmlDocument& document, const std::string& path);

// The points a save passes, in order; a test seam for stopping a save half-way.
enum class SaveStep {
    PendingOpened,       // path".pending" created, nothing written
    PendingWritten,      // text handed to the stream, not yet flushed
    PendingClosed,       // path".pending" complete and on storage
    BackupRemoved,       // the previous path".bak" deleted
    MainMovedToBackup,   // path renamed to path".bak"
    PendingMovedToMain,  // path".pending" renamed to path
};
using SaveStepHook = std::function<void(SaveStep)>;

// Replaces path with the document printed with four-blank indentation, through path".pending"
// and path".bak". The new text reaches storage before the swap, and the directory after it.
// The pending file is created afresh (one left by an interrupted save is removed first) and never
// through a symbolic link; the renames replace links instead of writing through them.
// On failure returns false and sets *message (when given) to "create error N", "write error N",
// "close error N", "only wrote W of L bytes" or "xml file swap failed".
bool SaveFileAtomic(const TiXmlDocument& document, const std::string& path, std::string* message,
                    const SaveStepHook& hook = {});

// Replaces path with the library's own printing of the document (the text its SaveFile writes),
// written to path".pending" as SaveFileAtomic writes it and renamed over path, with no backup:
// whoever opens path finds the previous document or the new one, never a part. On failure
// returns false with *message as SaveFileAtomic gives it ("only wrote" aside).
bool SaveFileReplacing(const TiXmlDocument& document, const std::string& path, std::string* message);

// The document as SaveFileAtomic writes it: a line per node, four blanks per level.
std::string PrintIndented(const TiXmlNode& document);
// The document printed without indentation or line breaks.
std::string PrintCompact(const TiXmlNode& document);
