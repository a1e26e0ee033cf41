/* A DLL with a TLS directory and one thread-local variable; loading it makes
 * the loader give every running thread a copy of that variable. */
static __thread int calls;
__declspec(dllexport) int tls_module_count(void)
{
    return ++calls;
}
