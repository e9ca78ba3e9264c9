// A patch engine that succeeds at once and changes nothing: for the tests of what a run
// does after a successful patch (the hand-over, the client start, the success box).
extern "C" __declspec(dllexport) int __stdcall RTPatchApply32(const char*, void*, int) { return 0; }
