#pragma once
// AMF0: a value record, chains of optionally keyed values (argument lists, object bodies, ECMA and
// strict arrays), a decoder, an encoder, builders, typed accessors, deep copy, key sort and dump.
// The caller owns every chain it builds or receives and frees it with amf_chain_free.

#include "RTMPC/core/databuffer.h"

#include <cstdint>

enum {
    AMF_NUMBER = 0,
    AMF_BOOLEAN = 1,
    AMF_STRING = 2,
    AMF_OBJECT = 3,
    AMF_MOVIECLIP = 4,
    AMF_NULL = 5,
    AMF_UNDEFINED = 6,
    AMF_REFERENCE = 7,
    AMF_ECMA_ARRAY = 8,
    AMF_OBJECT_END = 9,
    AMF_STRICT_ARRAY = 10,
    AMF_DATE = 11,
    AMF_LONG_STRING = 12,
    AMF_UNSUPPORTED = 13,
    AMF_RECORDSET = 14,
    AMF_XML_DOCUMENT = 15,
    AMF_TYPED_OBJECT = 16,
};

struct _AMFChain;

struct AMFValue {
    uint32_t type;
    union {
        double number;
        uint8_t boolean;
        char* string;
        _AMFChain* chain;
    } payload;
    char* cached;
};

struct _AMFChain {
    char* key;
    AMFValue* value;
    _AMFChain* next;
};
typedef _AMFChain AMFChain;

// Hostile input is bounded: nesting deeper than this fails the value.
enum { AMF_MAX_DEPTH = 100 };

struct AMFDecoder {
    DataBuffer* source; // borrowed; write_position is the read cursor, size the end
    AMFValue** references;
    int32_t reference_count;
    int32_t reference_capacity;
    int32_t depth;
    int64_t budget; // values (decoded or copied by reference) still allowed
};

AMFDecoder* amf_decoder_new(DataBuffer* buffer);
void amf_decoder_free(AMFDecoder* decoder);
AMFValue* amf_decode_value(AMFDecoder* decoder);
AMFChain* amf_decode_all(AMFDecoder* decoder);
int amf_packet_decode(AMFDecoder* decoder, AMFChain** headers, AMFChain** messages);

DataBuffer* amf_encode_value(DataBuffer* buffer, const AMFValue* value);
DataBuffer* amf_encode_chain(DataBuffer* buffer, const AMFChain* chain); // each value in order
DataBuffer* amf_packet_encode(DataBuffer* buffer, const char* targetUri, const AMFChain* chain);

// Builders: allocate a node (key copied), link it behind `previous` when given, return it.
AMFChain* amf_chain_append(AMFChain* previous, const char* key, AMFValue* value);
AMFChain* amf_chain_number(AMFChain* previous, const char* key, double number);
AMFChain* amf_chain_number_int(AMFChain* previous, const char* key, int32_t number);
AMFChain* amf_chain_string(AMFChain* previous, const char* key, const char* text);
AMFChain* amf_chain_boolean(AMFChain* previous, const char* key, int value);
AMFChain* amf_chain_null(AMFChain* previous, const char* key);
AMFChain* amf_chain_object(AMFChain* previous, const char* key, AMFChain* body);
AMFChain* amf_chain_ecma_array(AMFChain* previous, const char* key, AMFChain* body);
AMFChain* amf_chain_strict_array(AMFChain* previous, const char* key, AMFChain* items);
AMFValue* amf_value_new(uint32_t type);

// Accessors by position (index < 1 means the first node). 1 and the out value, or 0.
int amf_chain_get_value(AMFChain* chain, int index, AMFValue** out);
int amf_chain_get_number(AMFChain* chain, int index, double* out);
int amf_chain_get_boolean(AMFChain* chain, int index, int* out);
int amf_chain_get_string(AMFChain* chain, int index, const char** out);
int amf_chain_get_string_copy(AMFChain* chain, int index, char** out);
int amf_chain_get_object(AMFChain* chain, int index, AMFChain** out);
int amf_chain_get_ecma_array(AMFChain* chain, int index, AMFChain** out);
int amf_chain_get_object_or_ecma(AMFChain* chain, int index, AMFChain** out);
int amf_chain_get_strict_array(AMFChain* chain, int index, AMFChain** out);
// -1, 0 or 1 for the byte comparison of text with the string form; -2 when absent or not convertible.
int amf_chain_compare(AMFChain* chain, int index, const char* text);

// Accessors by key (first node whose key matches; keyless nodes never match).
int amf_chain_find_value(AMFChain* chain, const char* key, AMFValue** out);
int amf_chain_find_number(AMFChain* chain, const char* key, double* out);
int amf_chain_find_integer(AMFChain* chain, const char* key, int64_t* out);
int amf_chain_find_boolean(AMFChain* chain, const char* key, int* out);
int amf_chain_find_string(AMFChain* chain, const char* key, const char** out);
int amf_chain_find_string_copy(AMFChain* chain, const char* key, char** out);
int amf_chain_find_object(AMFChain* chain, const char* key, AMFChain** out);
int amf_chain_find_ecma_array(AMFChain* chain, const char* key, AMFChain** out);
int amf_chain_find_object_or_ecma(AMFChain* chain, const char* key, AMFChain** out);
int amf_chain_find_strict_array(AMFChain* chain, const char* key, AMFChain** out);
int amf_chain_find_compare(AMFChain* chain, const char* key, const char* text);

// Conversions used by the accessors.
int amf_value_number(AMFValue* value, double* out);
int amf_value_boolean(AMFValue* value, int* out);
int amf_value_string(AMFValue* value, const char** out);

int amf_chain_length(const AMFChain* chain);
AMFChain* amf_chain_last(AMFChain* chain);
AMFChain* amf_chain_at(AMFChain* chain, int index);
AMFChain* amf_chain_clone(const AMFChain* chain);
AMFValue* amf_value_clone(const AMFValue* value);
AMFChain* amf_chain_sort(AMFChain* chain);
int amf_chain_next_object(AMFChain** cursor, const char** key, AMFChain** out);
int amf_chain_next_string(AMFChain** cursor, const char** key, const char** out);
void amf_chain_free(AMFChain* chain);
void amf_value_free(AMFValue* value);
void amf_chain_dump(const AMFChain* chain, int level);
