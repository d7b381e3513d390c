// Wrappers of the generation LLM's bound methods.
import { call } from './runtime';

// One configured LLM that may write scripts and generation prompts.
export interface DigitalHumanScriptModel {
  provider: string;
  modelName: string;
  label: string;
  notice?: string;
}

export function GetDigitalHumanScriptModels(): Promise<DigitalHumanScriptModel[]> {
  return call<DigitalHumanScriptModel[]>('GetDigitalHumanScriptModels');
}
