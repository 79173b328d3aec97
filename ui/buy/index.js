// The buying module; loaded by the main window only when first needed. It publishes the
// global `ZelBuy` with the six operations.
import { makeBuy, why } from './buy.js';

export { makeBuy, why };
export * as market from './market.js';

const ZelBuy = makeBuy();
globalThis.ZelBuy = ZelBuy;
export default ZelBuy;
