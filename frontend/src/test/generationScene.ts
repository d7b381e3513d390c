// The state of a freshly planned generation scene (nothing made yet), for building scenes in tests.
import type { GenerationScene } from '../bridge/generationMethods';

export const FRESH_SCENE_STATE = {
  audioStatus: 'dirty',
  sourceStatus: 'dirty',
  renderStatus: 'dirty',
  subtitleStatus: 'dirty',
  htmlStatus: 'dirty',
  rendererType: 'hyperframes',
  rendererLocked: false,
  sourceKind: 'html',
} satisfies Partial<GenerationScene>;
