// Load and unload entry of the Windows DLL. All process-wide state of the library is
// zero-initialized static storage, so there is nothing to set up or tear down here. Nor is
// any thread waited for, stopped or started here, which the loader lock that this entry
// runs under would deadlock: a thread the library starts holds its own reference to the
// module and drops it as it ends, so the unload entry never runs while one is alive (at
// process exit the system has ended every thread first).
// Declared with plain types so that no file outside the platform layer needs <windows.h>;
// the signature is the loader's BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID).

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved);

extern "C" int __stdcall DllMain(void* /*module*/, unsigned long /*reason*/, void* /*reserved*/) {
    return 1;
}
