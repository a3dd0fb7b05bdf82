// Parsing and serialisation over libxml2, with the DOM's safety rules: no
// network, no DTD (a document type declaration ends the parse with an
// error, so no entity of the document's own is ever defined or expanded),
// no external entity, a bounded element depth.
#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "dom_internal.h"

namespace keystead::xml {

namespace {

// Deeper documents are refused: the walkers of the components and
// libxml2's own recursions stay far from the stack's end.
constexpr int kMaxDepth = 256;

// Both handlers throw their message away. QuietErrors installs them instead of null because a null
// generic handler makes libxml2 fall back to its default, which prints to standard error.
void discardGeneric(void*, const char*, ...) {}
void discardStructured(void*, xmlErrorPtr) {}

// Outcome of one parse, kept on the stack of parse() and reached through the context's _private.
// The first failure fills it and later ones leave it alone, since errors after the first are often
// mere consequences of it.
struct ParseState {
    bool failed = false;
    ParseErrorInfo error;
};

// This works because parse() gives xmlCreateIOParserCtxt neither a handler table nor user data, so
// libxml2 passes the parser context itself to the callbacks.
ParseState& stateOfContext(void* context) {
    return *static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

// Adds the bytes already dropped from the input buffer to the distance read in what remains: with
// consumed at 4000 and cur 120 bytes past base, the result is 4120.
long filePosition(xmlParserCtxtPtr ctxt) {
    if (!ctxt->input || !ctxt->input->cur || !ctxt->input->base) {
        return 0;
    }
    return static_cast<long>(ctxt->input->consumed) +
           static_cast<long>(ctxt->input->cur - ctxt->input->base);
}

// For refusals that libxml2 itself would not raise. An error already on record is kept, but the
// parser is stopped in either case.
void fail(xmlParserCtxtPtr ctxt, LONG code, const std::string& reason) {
    ParseState& state = *static_cast<ParseState*>(ctxt->_private);
    if (!state.failed) {
        state.failed = true;
        state.error.code = code;
        state.error.reason = reason;
        state.error.line = ctxt->input ? ctxt->input->line : 0;
        state.error.linePosition = ctxt->input ? ctxt->input->col : 0;
        state.error.filePosition = filePosition(ctxt);
    }
    xmlStopParser(ctxt);
}

// Unlike fail(), this records without stopping the parser. Errors libxml2 can recover from, such
// as an undeclared namespace prefix, have level XML_ERR_ERROR and so fail the document too.
void onError(void* context, xmlErrorPtr error) {
    if (!error || error->level < XML_ERR_ERROR) {
        return;  // warnings do not fail a document
    }
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    ParseState& state = stateOfContext(context);
    if (state.failed) {
        return;
    }
    state.failed = true;
    state.error.code = XMLDOM_E_PARSE_BASE + error->code;
    std::string reason = error->message ? error->message : "parse error";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    state.error.reason = reason;
    state.error.line = error->line;
    // For parser errors libxml2 puts the column in int2.
    state.error.linePosition = error->int2;
    state.error.filePosition = filePosition(ctxt);
}

void onDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    fail(static_cast<xmlParserCtxtPtr>(context), XMLDOM_E_DTD_PROHIBITED,
         "A document type declaration (DTD) is not accepted");
}

void onStartElement(void* context, const xmlChar* localname, const xmlChar* prefix,
                    const xmlChar* uri, int nbNamespaces, const xmlChar** namespaces,
                    int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    // nodeNr counts the open elements without the new one: at 255 the new element becomes level
    // 256 and is accepted, at 256 it would be level 257 and is refused.
    if (ctxt->nodeNr >= kMaxDepth) {
        fail(ctxt, XMLDOM_E_TOO_DEEP,
             "Elements are nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return;
    }
    xmlSAX2StartElementNs(context, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                          nbDefaulted, attributes);
}

// libxml2 reads its input through these, from memory, a file or a stream.
struct Input {
    // The source is chosen by what is set: readInput tests stream, then fd, and otherwise reads
    // bytes. The view does not own its data, which must outlive the parse.
    std::string_view bytes;
    std::size_t offset = 0;
    int fd = -1;
    IStream* stream = nullptr;
    // The first bytes of a stream, for its XML declaration.
    std::string head;
};

constexpr std::size_t kDeclarationBytes = 1024;

// Follows libxml2's read contract: the number of bytes delivered, 0 at the end of input, -1 on
// failure. A count below length is not taken as the end.
int readInput(void* context, char* buffer, int length) {
    auto* input = static_cast<Input*>(context);
    if (input->stream) {
        ULONG read = 0;
        HRESULT hr = input->stream->Read(buffer, static_cast<ULONG>(length), &read);
        if (FAILED(hr)) {
            return -1;
        }
        if (input->head.size() < kDeclarationBytes) {
            // Fills head up to its limit and no further: with 1000 bytes held and 4000 just read,
            // 24 are appended.
            input->head.append(buffer,
                               std::min<std::size_t>(read, kDeclarationBytes - input->head.size()));
        }
        return static_cast<int>(read);
    }
    if (input->fd >= 0) {
        for (;;) {
            ssize_t n = ::read(input->fd, buffer, static_cast<std::size_t>(length));
            // A signal arrived before any data did, so the read is repeated rather than reported
            // as an error.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n < 0 ? -1 : static_cast<int>(n);
        }
    }
    // offset grows by at most what is left, so this subtraction cannot wrap. At the end n is 0,
    // which tells libxml2 that the input is over.
    std::size_t left = input->bytes.size() - input->offset;
    std::size_t n = std::min(left, static_cast<std::size_t>(length));
    std::memcpy(buffer, input->bytes.data() + input->offset, n);
    input->offset += n;
    return static_cast<int>(n);
}

// Nothing is closed here: parseFile closes its descriptor itself, and a stream stays with the
// caller of parseStream.
int closeInput(void*) {
    return 0;
}

// Shared by the three entry points. On success the caller owns the returned tree and error is left
// as it was; on failure the result is null and any partial tree has been freed.
xmlDocPtr parse(Input& input, const ParseOptions& options, ParseErrorInfo& error) {
    initialize();
    QuietErrors quiet;
    xmlParserCtxtPtr ctxt = xmlCreateIOParserCtxt(nullptr, nullptr, readInput, closeInput, &input,
                                                  XML_CHAR_ENCODING_NONE);
    if (!ctxt) {
        error.code = XMLDOM_E_PARSE_BASE + XML_ERR_NO_MEMORY;
        error.reason = "Out of memory";
        return nullptr;
    }
    ParseState state;
    ctxt->_private = &state;
    // Short text nodes are kept inside their node (libxml2's own content
    // calls, the only ones that change text here, know that form).
    int flags = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_COMPACT;
    if (!options.preserveWhiteSpace) {
        flags |= XML_PARSE_NOBLANKS;
    }
    if (options.ignoreDeclaredEncoding) {
        // Needed when the bytes are no longer in the encoding their declaration names, for
        // instance text converted to UTF-8 beforehand.
        flags |= XML_PARSE_IGNORE_ENC;
    }
    // Options go first because this call can itself change handlers and entity settings, which are
    // then fixed below. XML_PARSE_HUGE relaxes libxml2's own limits, which leaves onStartElement
    // to bound the depth.
    xmlCtxtUseOptions(ctxt, flags);
    ctxt->sax->serror = onError;
    ctxt->sax->internalSubset = onDocumentType;
    ctxt->sax->externalSubset = onDocumentType;
    ctxt->sax->startElementNs = onStartElement;
    // Nothing outside the document is ever read.
    ctxt->sax->resolveEntity = nullptr;
    ctxt->loadsubset = 0;
    ctxt->replaceEntities = 0;

    xmlParseDocument(ctxt);
    // The tree is taken out of the context, which is freed below, and from here on belongs to this
    // function.
    xmlDocPtr doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    // Catches a parse that ended badly without onError having recorded anything. nsWellFormed is
    // tested apart because a well-formed document can still break the namespace rules.
    if (!state.failed && (!ctxt->wellFormed || !ctxt->nsWellFormed || !doc)) {
        state.failed = true;
        xmlErrorPtr last = xmlCtxtGetLastError(ctxt);
        state.error.code = XMLDOM_E_PARSE_BASE + (last ? last->code : XML_ERR_INTERNAL_ERROR);
        state.error.reason = last && last->message ? last->message : "The document is not valid";
        while (!state.error.reason.empty() && state.error.reason.back() == '\n') {
            state.error.reason.pop_back();
        }
        state.error.line = last ? last->line : 0;
        state.error.linePosition = last ? last->int2 : 0;
    }
    if (!state.failed && !xmlDocGetRootElement(doc)) {
        state.failed = true;
        state.error.code = XMLDOM_E_PARSE_BASE + XML_ERR_DOCUMENT_EMPTY;
        state.error.reason = "The document has no element";
    }
    xmlFreeParserCtxt(ctxt);
    if (state.failed) {
        // A failed parse may have built part of a tree; xmlFreeDoc also accepts null. The
        // assignment after it replaces the whole error, url included, which is why parseFile sets
        // the url again.
        xmlFreeDoc(doc);
        error = state.error;
        return nullptr;
    }
    return doc;
}

// Output of the serialiser into a string.
int writeString(void* context, const char* buffer, int length) {
    static_cast<std::string*>(context)->append(buffer, static_cast<std::size_t>(length));
    return length;
}

int closeString(void*) {
    return 0;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// standalone has three states: negative leaves the attribute out, 0 writes "no" and a positive
// value writes "yes".
std::string declarationText(const Declaration& declaration, bool withEncoding) {
    std::string text = "<?xml version=\"" + declaration.version + "\"";
    if (withEncoding && !declaration.encoding.empty()) {
        text += " encoding=\"" + declaration.encoding + "\"";
    }
    if (declaration.standalone >= 0) {
        text += declaration.standalone ? " standalone=\"yes\"" : " standalone=\"no\"";
    }
    text += "?>\n";
    return text;
}

// Writes one node, or the whole document when node is null. The declaration is suppressed because
// the callers write their own. An encoding libxml2 does not know yields no save context, hence
// false.
bool saveTree(xmlDocPtr doc, xmlNodePtr node, const char* encoding, std::string& out) {
    QuietErrors quiet;
    xmlSaveCtxtPtr save =
        xmlSaveToIO(writeString, closeString, &out, encoding, XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
    if (!save) {
        return false;
    }
    long result = node ? xmlSaveTree(save, node) : xmlSaveDoc(save, doc);
    // Closing flushes what is still buffered, so a write can fail as late as here and both results
    // count.
    int closed = xmlSaveClose(save);
    return result >= 0 && closed >= 0;
}

}  // namespace

void initialize() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// The current handlers are saved by the initialisers before the body replaces them. Nested objects
// therefore restore correctly as long as they are destroyed in reverse order, as scoped variables
// are.
QuietErrors::QuietErrors()
    : genericContext_(xmlGenericErrorContext),
      generic_(xmlGenericError),
      structuredContext_(xmlStructuredErrorContext),
      structured_(xmlStructuredError) {
    xmlSetGenericErrorFunc(nullptr, discardGeneric);
    xmlSetStructuredErrorFunc(nullptr, discardStructured);
}

QuietErrors::~QuietErrors() {
    xmlSetGenericErrorFunc(genericContext_, generic_);
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
}

// Reads the declaration without a parser. Text that does not begin with one, or whose declaration
// has no closing "?>", gives a default Declaration with its fields untouched.
Declaration sniffDeclaration(std::string_view text) {
    Declaration declaration;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // The sixth character must be white space, or a processing instruction such as
    // "<?xml-stylesheet" would pass for the declaration. The size test comes before the index.
    if (text.substr(0, 5) != "<?xml" || text.size() < 6 ||
        !(text[5] == ' ' || text[5] == '\t' || text[5] == '\r' || text[5] == '\n')) {
        return declaration;
    }
    auto end = text.find("?>");
    if (end == std::string_view::npos) {
        return declaration;
    }
    declaration.present = true;
    // For <?xml version="1.0"?> the closing mark is at 19, so body is the 14 characters from index
    // 5, leading space included.
    std::string_view body = text.substr(5, end - 5);
    // Tries each occurrence of the name until one is followed by an equals sign and a quote, with
    // optional white space between. An unclosed quote ends the search, and value is then left
    // unchanged.
    auto valueOf = [&](std::string_view name, std::string& value) {
        for (std::size_t at = body.find(name); at != std::string_view::npos;
             at = body.find(name, at + 1)) {
            std::size_t i = at + name.size();
            while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) {
                ++i;
            }
            if (i >= body.size() || body[i] != '=') {
                continue;
            }
            ++i;
            while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) {
                ++i;
            }
            if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) {
                continue;
            }
            char quote = body[i++];
            auto close = body.find(quote, i);
            if (close == std::string_view::npos) {
                return false;
            }
            value.assign(body.substr(i, close - i));
            return true;
        }
        return false;
    };
    std::string value;
    if (valueOf("version", value)) {
        declaration.version = value;
    }
    if (valueOf("encoding", value)) {
        declaration.encoding = value;
    }
    if (valueOf("standalone", value)) {
        declaration.standalone = value == "yes" ? 1 : 0;
    }
    return declaration;
}

// Tells UTF-16 by its byte order mark or, without one, by the zero bytes within "<?". Anything
// else is read as ASCII-compatible bytes.
Declaration sniffDeclarationBytes(std::string_view bytes) {
    auto narrowed = [&](std::size_t start, bool littleEndian) {
        std::string ascii;
        // Takes two bytes at a time and ignores an odd last one. Units outside ASCII become '?',
        // which keeps one character per unit.
        for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
            unsigned char low = static_cast<unsigned char>(bytes[littleEndian ? i : i + 1]);
            unsigned char high = static_cast<unsigned char>(bytes[littleEndian ? i + 1 : i]);
            ascii.push_back(high == 0 && low < 0x80 ? static_cast<char>(low) : '?');
        }
        return ascii;
    };
    if (bytes.substr(0, 2) == "\xFF\xFE") {
        return sniffDeclaration(narrowed(2, true));
    }
    if (bytes.substr(0, 2) == "\xFE\xFF") {
        return sniffDeclaration(narrowed(2, false));
    }
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end.
    if (bytes.substr(0, 4) == std::string_view("<\0?\0", 4)) {
        return sniffDeclaration(narrowed(0, true));
    }
    if (bytes.substr(0, 4) == std::string_view("\0<\0?", 4)) {
        return sniffDeclaration(narrowed(0, false));
    }
    return sniffDeclaration(bytes);
}

xmlDocPtr parseMemory(std::string_view bytes, const ParseOptions& options, ParseErrorInfo& error) {
    Input input;
    input.bytes = bytes;
    return parse(input, options, error);
}

// The url is set before anything can fail, so that an open error names the file too.
xmlDocPtr parseFile(const std::string& path, const ParseOptions& options, ParseErrorInfo& error) {
    error.url = path;
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // Directories, pipes and devices can be opened as well, so the type is checked on the open
    // descriptor, which cannot change between check and use.
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        fd = -1;
        // Set after the close, which may itself change errno, because the message below is built
        // from it.
        errno = EISDIR;
    }
    if (fd < 0) {
        error.code = XMLDOM_E_CANNOT_OPEN;
        error.reason = "The file cannot be opened: " + path + " (" + std::strerror(errno) + ")";
        return nullptr;
    }
    Input input;
    input.fd = fd;
    xmlDocPtr doc = parse(input, options, error);
    ::close(fd);
    if (!doc) {
        error.url = path;
    }
    return doc;
}

// declaration is written on success only. It comes from the head that readInput gathered during
// the parse, as a stream is not read a second time.
xmlDocPtr parseStream(IStream* stream, const ParseOptions& options, ParseErrorInfo& error,
                      Declaration& declaration) {
    Input input;
    input.stream = stream;
    xmlDocPtr doc = parse(input, options, error);
    if (doc) {
        declaration = sniffDeclarationBytes(input.head);
    }
    return doc;
}

// Writes bytes in the declared encoding, UTF-8 when none is named. A false result can leave the
// declaration alone in out, since it is appended before the tree is serialised.
bool serializeDocument(xmlDocPtr doc, const Declaration& declaration, std::string& out) {
    out.clear();
    std::string encoding = declaration.encoding.empty() ? "UTF-8" : declaration.encoding;
    // A declared UTF-16 is written little-endian, without a byte order mark.
    bool utf16 = iequals(encoding, "UTF-16") || iequals(encoding, "UTF16");
    bool utf16be = iequals(encoding, "UTF-16BE");
    bool utf16le = iequals(encoding, "UTF-16LE");
    const char* writer = utf16 ? "UTF-16LE" : encoding.c_str();
    if (declaration.present) {
        std::string head = declarationText(declaration, true);
        // The declaration is widened by hand to match the body: '<' becomes 3C 00 in little-endian
        // order and 00 3C in big-endian.
        if (utf16 || utf16le || utf16be) {
            for (char c : head) {
                if (utf16be) {
                    out.push_back('\0');
                }
                out.push_back(c);
                if (!utf16be) {
                    out.push_back('\0');
                }
            }
        } else {
            out += head;
        }
    }
    std::string body;
    if (!saveTree(doc, nullptr, writer, body)) {
        return false;
    }
    // libxml2 may open UTF-16 output with a byte order mark; none is wanted.
    if ((body.size() >= 2 &&
         (body.compare(0, 2, "\xFF\xFE") == 0 || body.compare(0, 2, "\xFE\xFF") == 0)) &&
        (utf16 || utf16le || utf16be)) {
        body.erase(0, 2);
    }
    out += body;
    return true;
}

// The declaration keeps its encoding name although the body is UTF-8, so the name does not
// describe these bytes; serializeDocument is the one that makes them agree.
bool serializeUtf8(xmlDocPtr doc, const Declaration& declaration, std::string& out) {
    out.clear();
    if (declaration.present) {
        out = declarationText(declaration, true);
    }
    std::string body;
    if (!saveTree(doc, nullptr, "UTF-8", body)) {
        return false;
    }
    out += body;
    return true;
}

// The text is written straight into out, so after a failure out may hold part of it.
bool serializeNodeUtf8(xmlNodePtr node, std::string& out) {
    out.clear();
    return saveTree(node->doc, node, "UTF-8", out);
}

}  // namespace keystead::xml
