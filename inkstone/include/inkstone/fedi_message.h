// CFEDIMessage: the text edits of financial EDI message signing. A message
// is narrow, NUL-terminated UN/EDIFACT text whose segments end with "'";
// a segment is found by the apostrophe in front of it and its tag with "+"
// ("'USA+"), and only the first occurrence counts.
//
// Every routine follows one protocol for its output: with out NULL it
// stores the length the result needs (no terminator) in *outLength and
// returns 0; with out given, a *outLength below the need gives 3, otherwise
// *outLength becomes the need and the result is written (no terminator:
// callers allocate need + 1 zeroed bytes).
//
// Result codes: 0 success, 1 a segment missing or two in the wrong order,
// 3 the buffer too small (or a result too long for an int length), 99
// unexpected failure (a NULL outLength included). Every failure overwrites
// the one module-wide text that getErrMsg returns.
#pragma once

class CFEDIMessage {
public:
    // Replaces everything from the first "USA" segment up to the first
    // "BGM" segment by the signer's certificate segment between the two
    // algorithm segments. type 6 puts the subject CN before the issuer O;
    // any other type (8 when signing) the issuer O first, split after 35
    // bytes into two components when it is longer.
    static int setSignerInfo(const char* fediMessage, const char* serialNumber,
                             const char* subjectCN, const char* issuerO, int type, char* out,
                             int* outLength);
    // The signed part: from "USH+" up to and including the apostrophe in
    // front of the first "UST" segment.
    static int getDataToBeSign(const char* fediMessage, char* out, int* outLength);
    // The message with the first "USR" segment, and everything up to the
    // first "UNT" segment, replaced by "USR+<signatureHex>'".
    static int setSignValueIntoFediMsg(const char* fediMessage, const char* signatureHex, char* out,
                                       int* outLength);

    static const char* getErrMsg();
};
