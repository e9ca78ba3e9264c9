/* Settings for building liblzma's LZMA2 decoder (and nothing else) for the engine DLL:
   what xz-utils' configure would find for mingw-w64 i686. */
#define HAVE_DECODER_LZMA1 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define SIZEOF_SIZE_T 4
