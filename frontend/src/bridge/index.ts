export { call, emit, subscribe, logInfo, logError, openURL, signalReady, isNative } from './runtime';
export type { EventCallback } from './runtime';
export * from './methods';
export * from './mediaMethods';
export * from './subtitleMethods';
export * from './generationMethods';
export * from './accountMethods';
export * from './analysisMethods';
export * from './lipsyncMethods';
