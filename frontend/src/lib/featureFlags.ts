// The interface's own build flags, independent of the application's. While cloudEnabled is false
// the interface makes no credit queries and shows cloud choices as unavailable.
export const cloudEnabled = false;
