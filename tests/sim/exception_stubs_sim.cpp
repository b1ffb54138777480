// Stand-ins for the early exception entry stubs, which exist only as
// assembly in the image.  Host tests take their addresses (the gates of the
// early IDT name them) and call the C handlers directly with a fault_frame.
extern "C" {
void pf_stub() {}
void nmi_stub() {}
void vc_stub_early() {}
void vc_stub_full() {}
}
