/* Settings for building liblzma from Debian's xz-utils source for the Windows programs: what
   xz-utils' configure would find for mingw-w64. The engine DLL (i686) takes the LZMA2 decoder
   and nothing else; ixotool.exe (x86_64, IXO_LZMA_ENCODER) the LZMA2 encoder as well. */
#define HAVE_DECODER_LZMA1 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1

#ifdef _WIN64
#define SIZEOF_SIZE_T 8
#else
#define SIZEOF_SIZE_T 4
#endif

#ifdef IXO_LZMA_ENCODER
#define HAVE_ENCODER_LZMA1 1
#define HAVE_ENCODER_LZMA2 1
/* The match finders of every preset (hc3, hc4, bt2, bt3, bt4), as configure enables them. */
#define HAVE_MF_HC3 1
#define HAVE_MF_HC4 1
#define HAVE_MF_BT2 1
#define HAVE_MF_BT3 1
#define HAVE_MF_BT4 1
/* Speed only (as Debian's amd64 build): unaligned loads and SSE2 in the match length
   comparison; the encoded bytes are the same either way. */
#define TUKLIB_FAST_UNALIGNED_ACCESS 1
#define HAVE_IMMINTRIN_H 1
#define HAVE__MM_MOVEMASK_EPI8 1
#endif
