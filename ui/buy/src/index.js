// The buying module; loaded by the main window only when first needed.
export const ready = true;
