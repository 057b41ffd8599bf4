// The events of a stage run or chat reply, as the service streams them and
// as the stage history files keep them.

export interface TokenEvent {
  type: 'token';
  text: string;
}
export interface ToolUseEvent {
  type: 'tool_use';
  tool: string;
  tool_input: Record<string, unknown> | null;
}
export interface ToolResultEvent {
  type: 'tool_result';
  tool: string;
  ok: boolean;
  output: string;
}
export interface TurnCompleteEvent {
  type: 'turn_complete';
  stop_reason: string;
}
export interface TurnFailedEvent {
  type: 'turn_failed';
  exit_code: number;
  stderr_tail: string;
}

/** The user's answer to the agent's request to use a tool, where the agent asked. */
export interface PermissionEvent {
  type: 'permission';
  tool: string;
  tool_input: Record<string, unknown> | null;
  decision: 'allow-once' | 'allow-session' | 'deny';
  prompt_id: string;
}

export type StreamEvent =
  | TokenEvent
  | ToolUseEvent
  | ToolResultEvent
  | TurnCompleteEvent
  | TurnFailedEvent
  | PermissionEvent;
