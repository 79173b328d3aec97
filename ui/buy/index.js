// The buying module, loaded by the main window only when first needed. It sets nothing global:
// the window makes the one buyer of its page with `makeBuy`, handing in what it reads and keeps
// with (fetch, storage, clock).
import { makeBuy, why } from './buy.js';

export { makeBuy, why };
export * as market from './market.js';
export default makeBuy;
