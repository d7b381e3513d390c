// The fixed agent workflows and their waiting rules; the runtime and the workflow tools import
// them from here.
export * from './common';
export * from './wait';
export * from './videoTranslation';
export * from './series';
export * from './lipsync';
export * from './videoGeneration';
