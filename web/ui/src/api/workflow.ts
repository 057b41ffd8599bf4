// The workflow record's pieces that both apps read the same way.

export type InputType = 'short_text' | 'long_text' | 'select' | 'file_upload';

/** One value a stage asks its operator for; `id` is derived by the service. */
export interface OperatorInput {
  id: string;
  key: string;
  label: string;
  type: InputType;
  required: boolean;
  options: string[];
}
