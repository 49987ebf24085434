// XML files on top of TinyXML: a nesting limit while parsing, loading with a fall-back to the
// backup copy, saving so that a complete version always survives, and the printed forms.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <functional>
#include <string>

constexpr int XmlDefaultMaximumParseDepth = 100;
// Follows the library's own error numbers 0 to 16.
constexpr int XmlErrorTooDeep = 17;
extern const char* const XmlErrorTooDeepText;
// Files larger than this are refused as unreadable rather than parsed into a tree many times
// their size; every document the core reads is a few kilobytes.
constexpr size_t XmlMaximumFileBytes = 16u << 20;

// A TinyXML document that refuses markup nested deeper than its maximum parse depth.
//
// The library parses recursively and without a limit, so Parse measures the nesting first by
// walking the text with the library's own tokenizing rules; within the limit the library then
// parses the text untouched. Deeper markup stops the parse with error 17; the part of the tree
// built before it stays, as it does for the library's own errors. Every parse also works on a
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

    const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                      TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;
    // Clears the document, reads the whole file in mode "rb", turns CR LF and lone CR into LF and
    // parses it. False on a missing, unreadable, empty, oversized or malformed file.
    bool LoadFile(const std::string& path, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

    bool Error() const { return tooDeep_ || TiXmlDocument::Error(); }
    int ErrorId() const { return tooDeep_ ? XmlErrorTooDeep : TiXmlDocument::ErrorId(); }
    const char* ErrorDesc() const { return tooDeep_ ? XmlErrorTooDeepText : TiXmlDocument::ErrorDesc(); }
    int ErrorRow() const { return tooDeep_ ? tooDeepRow_ : TiXmlDocument::ErrorRow(); }
    int ErrorCol() const { return tooDeep_ ? tooDeepColumn_ : TiXmlDocument::ErrorCol(); }
    void ClearError() {
        tooDeep_ = false;
        TiXmlDocument::ClearError();
    }

private:
    int maximumParseDepth_ = XmlDefaultMaximumParseDepth;
    bool tooDeep_ = false;
    int tooDeepRow_ = 0;
    int tooDeepColumn_ = 0;
};

// Offset in text of the first markup that a parse with this maximum depth refuses, or npos when
// the library's own parse of text never reaches markup nested that deep. text must stay readable
// for three bytes past its terminator.
size_t FindTooDeepMarkup(const char* text, TiXmlEncoding encoding, int maximumDepth);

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
// On failure returns false and sets *message (when given) to "create error N", "write error N",
// "close error N", "only wrote W of L bytes" or "xml file swap failed".
bool SaveFileAtomic(const TiXmlDocument& document, const std::string& path, std::string* message,
                    const SaveStepHook& hook = {});

// The document as SaveFileAtomic writes it: a line per node, four blanks per level.
std::string PrintIndented(const TiXmlNode& document);
// The document printed without indentation or line breaks.
std::string PrintCompact(const TiXmlNode& document);
