// The page's letters.js: the client's letters namespace.
export * as letters from '../../../net/letters/index.js';
