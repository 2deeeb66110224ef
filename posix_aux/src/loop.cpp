// Application event loop: filled in with the host loop.
