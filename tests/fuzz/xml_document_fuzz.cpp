// The document reader with its nesting and attribute limits. The first byte of an input picks the
// limits (small ones, so that short inputs reach them, or the defaults), the rest is the text.
// Within the limits the reader must build exactly what the library builds; a refusal must name a
// limit the library's own tree breaks; and no tree the reader keeps ever breaks a limit.
#include <algorithm>

#include "documents/xml_store.h"
#include "tests/fuzz/fuzz_driver.h"

namespace {

struct Shape {
    int deepestMarkup = 0;   // level of the deepest markup node; the root element is level 1
    int mostAttributes = 0;  // largest attribute count of one element
};

// Plain text is not markup; CDATA is.
void Measure(const TiXmlNode& node, int level, Shape* shape) {
    if (const TiXmlElement* element = node.ToElement()) {
        int count = 0;
        for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) ++count;
        shape->mostAttributes = std::max(shape->mostAttributes, count);
    }
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling()) {
        const TiXmlText* text = child->ToText();
        if (!text || text->CDATA()) shape->deepestMarkup = std::max(shape->deepestMarkup, level);
        Measure(*child, level + 1, shape);
    }
}

Shape ShapeOf(const TiXmlNode& document) {
    Shape shape;
    Measure(document, 1, &shape);
    return shape;
}

}  // namespace

FuzzCorpus DvrFuzzSeeds() {
    using namespace std::string_literals;
    return {{"\x00<?xml ?><Corv Delta=\"1\"><Modules><Module><Plugin ID=\"4653056\" LogLevel=\"50\" /></Module>"
             "</Modules></Corv>"s,
             "\x11<a><b><c/><!-- <d><e> --><![CDATA[<f><g>]]><h x='<i>' y=\"<j>\">t&amp;&#x41;&#65;</h></b></a>"s,
             "\x23<!DOCTYPE a [<!ENTITY x \"y\">]><a><?pi z?><b>&#x<c>x;</b><d e=f/></a>"s,
             "\x35\xef\xbb\xbf<a>\xe2\x82\xac<b>\xc3</b></a>"s,
             "\x02<a p='1' q='2' r='3'><b s='4' t='5' u='6' v='7' w='8' x='9'/></a>"s,
             "\x47<a><b><c><d><e><f></f></e></d></c></b></a>"s, "\x09<a b=1 b=2 c=3 d=4 e=5/>"s},
            {"<",         ">",
             "/",         "<a>",
             "</a>",      "<b/>",
             "<!--",      "-->",
             "<![CDATA[", "]]>",
             "\"",        "'",
             "=",         " ",
             "&",         "&#x",
             ";",         "<?xml ?>",
             "<!",        "x",
             "\xe2",      "\r\n",
             " a='1'",    " b=\"2\"",
             " c=3",      "<Plugin ID=\"7\""}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    // One input in eight parses with the defaults, the others with limits of 1 to 8.
    const bool defaults = (pick & 0x80) && (pick & 0x40);
    const int depth = defaults ? XmlDefaultMaximumParseDepth : 1 + (pick & 7);
    const int attributes = defaults ? XmlDefaultMaximumAttributes : 1 + ((pick >> 3) & 7);
    // A text ends at its first NUL: the library may step past a terminator, and must find padding.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    text.resize(std::strlen(text.c_str()));

    // The library alone, on a padded copy so that it cannot read past the text.
    const std::string padded = text + std::string(4, '\0');
    TiXmlDocument library;
    library.Parse(padded.c_str());
    const Shape unlimited = ShapeOf(library);

    XmlDocument limited;
    limited.SetMaximumParseDepth(depth);
    limited.SetMaximumAttributes(attributes);
    limited.Parse(text.c_str());
    const Shape kept = ShapeOf(limited);
    DVR_FUZZ_CHECK(kept.deepestMarkup <= depth);
    DVR_FUZZ_CHECK(kept.mostAttributes <= attributes);

    const bool breaks = unlimited.deepestMarkup > depth || unlimited.mostAttributes > attributes;
    switch (limited.ErrorId()) {
        case XmlErrorTooDeep:
            DVR_FUZZ_CHECK(unlimited.deepestMarkup > depth);
            DVR_FUZZ_CHECK(limited.Error() && limited.TiXmlDocument::Error());
            break;
        case XmlErrorTooManyAttributes:
            DVR_FUZZ_CHECK(unlimited.mostAttributes > attributes);
            DVR_FUZZ_CHECK(limited.Error() && limited.TiXmlDocument::Error());
            break;
        default:
            DVR_FUZZ_CHECK(!breaks);
            DVR_FUZZ_CHECK(limited.ErrorId() == library.ErrorId());
            DVR_FUZZ_CHECK(PrintIndented(limited) == PrintIndented(library));
            break;
    }
    return 0;
}
