// Compiled by the layering check with KORIMO_PROBE_HEADER naming one header:
// it builds when the probe's layer may see that header, and fails when the
// header lies in a layer above.
#include KORIMO_PROBE_HEADER

int korimoLayerProbe() { return 0; }
