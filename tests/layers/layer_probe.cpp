// Compiled with the include roots of one layer only: it builds when that
// layer may include the probed folder, and must not build otherwise.
#include QUORVEX_PROBE_HEADER

int QuorvexLayerProbe() { return 0; }
