// The network client module; its pieces land here as they are built.
export const ready = true;
